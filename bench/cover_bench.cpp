// Cover benchmark: MP4GenPSPCoverPicture in-process, several runs per position.
//
//   cover_bench INPUT OUTPUT.jpg RUNS SECONDS...
//
// Prints one line per position: RESULT cover seconds=T runs=N median_ms=... min_ms=... max_ms=...
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "mp4writer.h"

// Times whole MP4GenPSPCoverPicture calls. For each position it makes the requested number of
// runs, at least one, replacing the same output file each time, then sorts the times and prints
// one line. The median is the element at index n / 2, so with 4 runs it is the third smallest, not
// an average. The first failed call ends the program with status 1 and no line for that position.
int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: cover_bench INPUT OUTPUT.jpg RUNS SECONDS...\n");
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[3]));
    for (int a = 4; a < argc; ++a) {
        const int seconds = std::atoi(argv[a]);
        std::vector<double> times;
        for (int r = 0; r < runs; ++r) {
            const auto start = std::chrono::steady_clock::now();
            const int result = MP4GenPSPCoverPicture(argv[1], seconds, argv[2]);
            const auto end = std::chrono::steady_clock::now();
            if (result != 0) {
                std::fprintf(stderr, "cover_bench: no cover at %d s\n", seconds);
                return 1;
            }
            times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
        std::sort(times.begin(), times.end());
        std::printf("RESULT cover seconds=%d runs=%d median_ms=%.2f min_ms=%.2f max_ms=%.2f\n",
                    seconds, runs, times[times.size() / 2], times.front(), times.back());
    }
    return 0;
}
