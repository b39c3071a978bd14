// libFuzzer target for the cover picture service: its input is any file a user
// points it at, so every byte string must end in a normal return.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "mp4writer.h"

extern "C" {
#include <libavutil/log.h>
}

#include "fuzz_files.h"

namespace {

// A fresh file under TMPDIR; returns its path, empty on failure.
std::string makeTempFile(const char* stem, int suffixLength, const char* suffix) {
    const char* dir = std::getenv("TMPDIR");
    std::string path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + stem +
                       "-XXXXXX" + suffix;
    const int fd = mkstemps(path.data(), suffixLength);
    if (fd < 0) return std::string();
    close(fd);
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // FFmpeg's complaints about broken input are expected and slow the run down.
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input = makeTempFile("cover-fuzz-in", 0, "");
    const std::string output = makeTempFile("cover-fuzz-out", 4, ".jpg");
    if (!input.empty() && !output.empty() && writeAll(input, data, size)) {
        // Second 1: the seeds are one second long, so the seek is not trivial.
        const int result = MP4GenPSPCoverPicture(input.c_str(), 1, output.c_str());
        if (result != 0 && result != -1) std::abort();
    }
    if (!input.empty()) std::remove(input.c_str());
    if (!output.empty()) std::remove(output.c_str());
    return 0;
}
