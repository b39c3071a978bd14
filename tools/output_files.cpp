#include "output_files.h"

#include <cerrno>
#include <cmath>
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

// A name next to OUTPUT, ending in EXTENSION, that nothing uses yet.
std::string temporaryName(const std::string& output, const std::string& extension) {
    const fs::path path(output);
    for (int n = 0;; ++n) {
        const fs::path name = path.parent_path() / ("." + path.filename().string() + ".mp4writer-" +
                                                    std::to_string(getpid()) + "-" + std::to_string(n) + extension);
        struct stat info {};
        if (lstat(name.c_str(), &info) != 0 && errno == ENOENT) return name.string();
    }
}

bool folderWritable(const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    return access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
}

// Where the library writes OUTPUT. A regular file that is already there is replaced
// only once the new one is complete, so a failed or stopped run leaves it as it was:
// the new file is written next to it and renamed over it. So is a ".m4v" name, which
// FFmpeg takes for a raw MPEG-4 stream: the file next to it ends in ".mp4". Anything
// else (a new name, a device, a link) is written in place.
class Destination {
public:
    Destination(const std::string& output, const Profile& profile) : output_(output) {
        const bool m4v = needsMp4Name(output, profile);
        present_ = lstat(output.c_str(), &before_) == 0;
        if (present_ && m4v && !S_ISREG(before_.st_mode))
            throw CliError(ExitCode::Output, "cannot replace '" + output + "': not a regular file");
        // A file one may not write is not replaced either: in place, the library says so.
        const bool replaceable = present_ && S_ISREG(before_.st_mode) && access(output.c_str(), W_OK) == 0 &&
                                 folderWritable(output);
        if (!m4v && !replaceable) return;
        const std::string temporary = temporaryName(output, m4v ? ".mp4" : fs::path(output).extension().string());
        // Only a name the library maps to the same container will do.
        const char* wanted = containerFor(output, profile);
        const char* got = containerFor(temporary, profile);
        if (wanted == nullptr || got == nullptr || std::string(wanted) != got) return;
        written_ = temporary;
    }

    const std::string& written() const { return written_.empty() ? output_ : written_; }

    // Puts the finished file in place, with the mode and owner of the one it replaces.
    void finish() const {
        if (written_.empty()) return;
        if (present_ && S_ISREG(before_.st_mode)) {
            // Best effort: what cannot be carried over stays as the new file has it.
            chmod(written_.c_str(), before_.st_mode & 07777);
            [[maybe_unused]] const int owned =
                geteuid() == 0 ? chown(written_.c_str(), before_.st_uid, before_.st_gid) : 0;
        }
        if (std::rename(written_.c_str(), output_.c_str()) != 0)
            throw CliError(ExitCode::Output, "cannot write '" + output_ + "': " + std::strerror(errno));
    }

private:
    std::string output_;
    std::string written_;  // empty: OUTPUT itself
    struct stat before_ {};
    bool present_ = false;
};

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
    const Destination destination(output, *settings.profile);
    OutputGuard guard(destination.written());
    WrittenVideo result;
    result.report = encodeToFile(source, settings, destination.written(), guard, onProgress);
    const std::string text = describeWritten(destination.written());
    destination.finish();
    guard.keep();
    const char* container = containerFor(output, *settings.profile);
    result.line = output + ": " + (container != nullptr ? std::string(container) + ", " : "") + text;
    return result;
}

std::string writeCover(const std::string& video, double seconds, const std::string& cover, bool exact,
                       ExitCode noPicture) {
    if (const std::string why = unwritable(cover); !why.empty())
        throw CliError(ExitCode::Output, "cannot write '" + cover + "': " + why);
    // The library takes whole seconds only.
    exact = exact || seconds != std::floor(seconds);
    std::optional<ExactPicture> picture;
    if (exact) picture.emplace(video, seconds);

    // The cover is always JPEG, whatever the name.
    static const Profile kAnyName{"cover", MP4_OUTPUT_PSP, 0, 0, {0, 0}, 0, 0, 0, 0};
    const Destination destination(cover, kAnyName);
    const std::string& written = destination.written();
    OutputGuard guard(written);
    const int result = exact ? MP4GenPSPCoverPicture(picture->path().c_str(), 0, written.c_str())
                             : MP4GenPSPCoverPicture(video.c_str(), static_cast<int>(seconds), written.c_str());
    guard.created();
    // The library also succeeds with an empty file when it found no picture there.
    std::error_code error;
    const bool filled = fs::file_size(written, error) > 0 && !error;
    if (result != 0 || !filled) {
        if (const std::string why = unwritable(cover); !why.empty())
            throw CliError(ExitCode::Output, "cannot write '" + cover + "': " + why);
        throw CliError(noPicture, "found no picture for a cover in '" + video + "' at " +
                                      secondsWritten(seconds) + " s");
    }
    const std::string line = cover + ": " + describeWritten(written);
    destination.finish();
    guard.keep();
    return line;
}

std::string coverPathFor(const std::string& output) {
    return fs::path(output).replace_extension(".jpg").string();
}

}  // namespace cli
