// Hands a source to the library, picture by picture, and finishes the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "settings.h"
#include "source.h"

namespace cli {

// Set by the Ctrl-C handler; the job stops at the next picture.
extern std::atomic<bool> interruptRequested;

// Removes a file the program started unless it was finished: a failed run never
// leaves a half-written file behind.
class OutputGuard {
public:
    explicit OutputGuard(std::string path);
    ~OutputGuard();
    OutputGuard(const OutputGuard&) = delete;
    OutputGuard& operator=(const OutputGuard&) = delete;
    void keep() { keep_ = true; }

private:
    std::string path_;
    bool existed_;
    std::int64_t previousStamp_ = 0;
    bool keep_ = false;
};

struct EncodeReport {
    int64_t pictures = 0;
    double wallSeconds = 0;
};

// Throws CliError(Output) when the library refuses the output, CliError(Interrupted)
// on Ctrl-C; the output is removed then.
EncodeReport encodeToFile(Source& source, const EncodeSettings& settings,
                          const std::string& output, bool showProgress);

}  // namespace cli
