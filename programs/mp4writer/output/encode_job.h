// Hands a source to the library, picture by picture, and finishes the file.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "output/encode_settings.h"
#include "output/output_guard.h"
#include "source/source.h"

namespace cli {

struct EncodeReport {
    int64_t pictures = 0;
    double wallSeconds = 0;
    double reachedSeconds = 0;            // the length of the file's pictures
    std::optional<double> damageSeconds;  // where the source first failed to read or decode
};

// Called after every picture with the source time reached and the pictures so far.
using ProgressCallback = std::function<void(double sourceSeconds, int64_t pictures)>;

// In a batch, several files are written at once and the library's "Error!: ..." lines
// would not say which file they are about: while one lives on a thread, what the
// library writes to standard error as it opens or finishes a file comes out after a
// line that names LABEL. Such stretches take turns with one another and with whoever
// holds standardErrorLock().
class NamedLibraryLines {
public:
    explicit NamedLibraryLines(std::string label);
    ~NamedLibraryLines();
    NamedLibraryLines(const NamedLibraryLines&) = delete;
    NamedLibraryLines& operator=(const NamedLibraryLines&) = delete;

private:
    std::string before_;
};
std::mutex& standardErrorLock();

// Writes the file at PATH; the messages call it OUTPUT (the name the user gave).
// Throws CliError(Output) when the library refuses the output, CliError(Interrupted)
// on Ctrl-C or a hang-up. Tells the guard once the file is created; keeping it is
// the caller's call, once the file reads back.
EncodeReport encodeToFile(Source& source, const EncodeSettings& settings, const std::string& path,
                          const std::string& output, OutputGuard& guard, const ProgressCallback& onProgress = {});

// Why the library would refuse the video these settings ask for, before anything is
// written; nothing when it takes it.
std::optional<std::string> videoProblem(const EncodeSettings& settings);

}  // namespace cli
