// Hands a source to the library, picture by picture, and finishes the file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "output_guard.h"
#include "settings.h"
#include "source.h"

namespace cli {

// Set on SIGINT, SIGTERM and SIGHUP; every job stops at its next picture.
extern std::atomic<bool> interruptRequested;

struct EncodeReport {
    int64_t pictures = 0;
    double wallSeconds = 0;
};

// Called after every picture with the source time reached and the pictures so far.
using ProgressCallback = std::function<void(double sourceSeconds, int64_t pictures)>;

// Throws CliError(Output) when the library refuses the output, CliError(Interrupted)
// on Ctrl-C or a hang-up. Tells the guard once the file is created; keeping it is
// the caller's call, once the file reads back.
EncodeReport encodeToFile(Source& source, const EncodeSettings& settings, const std::string& output,
                          OutputGuard& guard, const ProgressCallback& onProgress = {});

}  // namespace cli
