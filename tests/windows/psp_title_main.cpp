// Prints a PSP file's title (UTF-8) when its metadata box is whole and its entry count
// matches its entries; exits with 1 otherwise. Built for the Linux side of the checks.
#include <cstdio>

#include "title_boxes.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const auto m = title_boxes::pspMetadata(argv[1]);
    if (!m) { std::fprintf(stderr, "no well-formed MTDT box\n"); return 1; }
    if (!m->title) { std::fprintf(stderr, "no title entry\n"); return 1; }
    if (m->declaredEntries != m->entries) {
        std::fprintf(stderr, "MTDT declares %d entries and holds %d\n", m->declaredEntries, m->entries);
        return 1;
    }
    std::printf("%s\n", m->title->c_str());
    return 0;
}
