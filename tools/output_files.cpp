#include "output_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "exact_cover.h"
#include "media_summary.h"
#include "mp4writer.h"
#include "output_guard.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// A name next to OUTPUT that the library maps to MP4 and that nothing uses yet.
std::string temporaryMp4Name(const std::string& output) {
    const fs::path path(output);
    for (int n = 0;; ++n) {
        const fs::path name = path.parent_path() / ("." + path.filename().string() + ".mp4writer-" +
                                                    std::to_string(getpid()) + "-" + std::to_string(n) + ".mp4");
        struct stat info {};
        if (lstat(name.c_str(), &info) != 0 && errno == ENOENT) return name.string();
    }
}

// Reads back what was written: a file that does not read back does not count.
std::string describeWritten(const std::string& path) {
    const auto text = describeFile(path);
    if (!text) throw CliError(ExitCode::Output, "'" + path + "' was written but does not read back");
    return *text;
}

// Why a cover cannot be made at PATH, before the library is asked; empty when it can.
std::string unwritable(const std::string& path) {
    const fs::path target(path);
    std::error_code error;
    if (fs::exists(target, error)) return access(path.c_str(), W_OK) == 0 ? "" : std::strerror(errno);
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    if (!fs::is_directory(folder, error)) return "no folder '" + folder.string() + "'";
    return access(folder.c_str(), W_OK | X_OK) == 0 ? "" : std::strerror(errno);
}

}  // namespace

int soundRate(const EncodeSettings& settings, const SourceInfo& source) {
    const bool psp = settings.profile->outputMode == MP4_OUTPUT_PSP;
    if (settings.audioCodec == kNoAudio || (source.sampleRate <= 0 && !psp)) return 0;
    if (psp) return 24000;
    if (settings.profile->outputMode == MP4_OUTPUT_NARROWBAND) return 8000;
    return source.sampleRate;
}

WrittenVideo writeVideo(Source& source, const EncodeSettings& settings, const std::string& output,
                        const ProgressCallback& onProgress) {
    const bool renamed = needsMp4Name(output, *settings.profile);
    const std::string written = renamed ? temporaryMp4Name(output) : output;
    OutputGuard guard(written);
    WrittenVideo result;
    result.report = encodeToFile(source, settings, written, guard, onProgress);
    const std::string text = describeWritten(written);
    if (renamed) {
        struct stat info {};
        if (lstat(output.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            throw CliError(ExitCode::Output, "cannot replace '" + output + "': not a regular file");
        if (std::rename(written.c_str(), output.c_str()) != 0)
            throw CliError(ExitCode::Output, "cannot write '" + output + "': " + std::strerror(errno));
    }
    guard.keep();
    const char* container = containerFor(output, *settings.profile);
    result.line = output + ": " + (container != nullptr ? std::string(container) + ", " : "") + text;
    return result;
}

std::string writeCover(const std::string& video, int seconds, const std::string& cover, bool exact,
                       ExitCode noPicture) {
    if (const std::string why = unwritable(cover); !why.empty())
        throw CliError(ExitCode::Output, "cannot write '" + cover + "': " + why);
    std::optional<ExactPicture> picture;
    if (exact) picture.emplace(video, seconds);

    OutputGuard guard(cover);
    const int result = exact ? MP4GenPSPCoverPicture(picture->path().c_str(), 0, cover.c_str())
                             : MP4GenPSPCoverPicture(video.c_str(), seconds, cover.c_str());
    guard.created();
    // The library also succeeds with an empty file when it found no picture there.
    std::error_code error;
    const bool written = fs::file_size(cover, error) > 0 && !error;
    if (result != 0 || !written) {
        if (const std::string why = unwritable(cover); !why.empty())
            throw CliError(ExitCode::Output, "cannot write '" + cover + "': " + why);
        throw CliError(noPicture, "found no picture for a cover in '" + video + "' at " +
                                      std::to_string(seconds) + " s");
    }
    const std::string line = cover + ": " + describeWritten(cover);
    guard.keep();
    return line;
}

std::string coverPathFor(const std::string& output) {
    return fs::path(output).replace_extension(".jpg").string();
}

}  // namespace cli
