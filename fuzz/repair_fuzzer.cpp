// libFuzzer target for mp4writer repair: a recovery file is whatever is on the disk
// beside a damaged recording, so every byte string must end in a repaired file or a
// reason, never a fault. Input: the data file's length (4 bytes, little-endian), the
// data file, then the recovery file.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include "common/cli_error.h"
#include "output/repair.h"

#include "fuzz_files.h"

namespace cli {
std::atomic<bool> interruptRequested{false};  // the program's, which the fuzzer is not
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    av_log_set_level(AV_LOG_QUIET);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const size_t dataSize = static_cast<size_t>(data[0]) | static_cast<size_t>(data[1]) << 8 |
                            static_cast<size_t>(data[2]) << 16 | static_cast<size_t>(data[3]) << 24;
    if (dataSize > size - 4) return 0;
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/repair-fuzz-XXXXXX";
    if (mkdtemp(folder.data()) == nullptr) return 0;
    const std::string recording = folder + "/rec.mp4";
    if (writeAll(recording, data + 4, dataSize) &&
        writeAll(recording + ".recovery", data + 4 + dataSize, size - 4 - dataSize)) {
        try {
            cli::repairRecording(recording, folder + "/out.mp4", cli::Overwrite::Always);
        } catch (const cli::CliError&) {
            // A reason: what a hostile or damaged recovery file should give.
        } catch (const std::bad_alloc&) {
        }
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return 0;
}
