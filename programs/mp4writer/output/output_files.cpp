#include "output/output_files.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "common/text.h"
#include "mp4writer.h"
#include "output/exact_cover.h"
#include "output/media_summary.h"
#include "output/output_guard.h"
#include "output/psp_stick.h"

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

// The file a name stands for: its links followed to the end, a missing end included.
std::string linkTarget(const std::string& name) {
    std::string path = name;
    for (int hops = 0; hops < 40; ++hops) {  // a loop of links is left to the open to report
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
        std::string target(static_cast<size_t>(info.st_size > 0 ? info.st_size : 4096) + 1, '\0');
        const ssize_t got = readlink(path.c_str(), target.data(), target.size());
        if (got < 0 || static_cast<size_t>(got) >= target.size()) return path;
        target.resize(static_cast<size_t>(got));
        const fs::path next(target);
        path = (next.is_absolute() ? next : fs::path(path).parent_path() / next).string();
    }
    return path;
}

// Where the library writes OUTPUT. A regular file that is already there, itself or at
// the end of its links, is replaced only once the new one is complete, so a failed or
// stopped run leaves it as it was: the new file is written next to it and renamed over
// it. Where no file can be made next to it, nothing is started. A ".m4v" name, which
// FFmpeg takes for a raw MPEG-4 stream, is written next to it under a ".mp4" name too.
// A new name or a device is written in place.
class Destination {
public:
    Destination(const std::string& output, const Profile& profile)
        : output_(output), target_(linkTarget(output)) {
        const bool m4v = needsMp4Name(output, profile);
        present_ = lstat(target_.c_str(), &before_) == 0;
        const bool regular = present_ && S_ISREG(before_.st_mode);
        if (present_ && m4v && !regular)
            throw CliError(ExitCode::Output, "cannot replace '" + output + "': not a regular file");
        if (regular) {
            if (access(target_.c_str(), W_OK) != 0)
                throw CliError(ExitCode::Output, "cannot replace '" + output + "': " + reasonText(errno));
            if (const std::string why = creationProblem(target_); !why.empty())
                throw CliError(ExitCode::Output, "cannot replace '" + output + "': no new file can be made beside it, " +
                                                     "so a failed run would lose it (" + why + ")");
        }
        if (!m4v && !regular) {
            if (present_) return;  // a device: in place
            written_ = target_;    // a new file, at the end of the links
            return;
        }
        const std::string temporary = temporaryName(target_, m4v ? ".mp4" : fs::path(output).extension().string());
        // Only a name the library maps to the same container will do.
        const char* wanted = containerFor(output, profile);
        const char* got = containerFor(temporary, profile);
        if (wanted == nullptr || got == nullptr || std::string(wanted) != got) {
            if (regular)
                throw CliError(ExitCode::Output, "cannot replace '" + output + "': no name beside it keeps its container");
            return;
        }
        written_ = temporary;
        renamed_ = true;
    }

    const std::string& written() const { return written_.empty() ? output_ : written_; }

    // Puts the finished file in place, with the mode and owner of the one it replaces.
    void finish() const {
        if (!renamed_) return;
        if (present_ && S_ISREG(before_.st_mode)) {
            // Best effort: what cannot be carried over stays as the new file has it.
            chmod(written_.c_str(), before_.st_mode & 07777);
            [[maybe_unused]] const int owned =
                geteuid() == 0 ? chown(written_.c_str(), before_.st_uid, before_.st_gid) : 0;
        }
        if (std::rename(written_.c_str(), target_.c_str()) != 0)
            throw CliError(ExitCode::Output, "cannot write '" + output_ + "': " + reasonText(errno));
    }

private:
    std::string output_;
    std::string target_;   // OUTPUT, or where its links end
    std::string written_;  // empty: OUTPUT itself
    bool renamed_ = false;
    struct stat before_ {};
    bool present_ = false;
};

// A write that failed on a full disk says so; anything else says WHAT.
CliError writeFailure(const std::string& output, const std::string& written, const std::string& what) {
    if (diskFull(written)) return CliError(ExitCode::Output, "cannot write '" + output + "': no space left on device");
    return CliError(ExitCode::Output, "cannot write '" + output + "': " + what);
}

// Reads back what was written: a file that does not read back does not count.
std::string describeWritten(const std::string& output, const std::string& written) {
    const auto text = describeFile(written);
    if (!text) throw writeFailure(output, written, "it was written but does not read back");
    return *text;
}

std::string secondsText(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", seconds);
    return text;
}

// A source that stops short of the length it gives, or fails to read or decode on the way.
std::string sourceWarning(const EncodeReport& report, double declaredSeconds) {
    const double tolerance = std::max(0.5, 0.05 * declaredSeconds);
    if (declaredSeconds > 0 && report.reachedSeconds < declaredSeconds - tolerance)
        return "the source ended early, at " + secondsText(report.reachedSeconds) + " s of its " +
               secondsText(declaredSeconds) + " s (cut short or damaged)";
    if (report.damageSeconds)
        return "the source has read or decoding errors from " + secondsText(*report.damageSeconds) +
               " s: the file holds what could be decoded";
    return "";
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
    result.report = encodeToFile(source, settings, destination.written(), output, guard, onProgress);
    const std::string text = describeWritten(output, destination.written());
    destination.finish();
    guard.keep();
    result.warning = sourceWarning(result.report, source.info().durationSeconds);
    const char* container = containerFor(output, *settings.profile);
    result.line = output + ": " + (container != nullptr ? std::string(container) + ", " : "") + text;
    return result;
}

std::string writeCover(const std::string& video, double seconds, const std::string& cover, bool exact,
                       ExitCode noPicture, const std::function<void()>& beforeKeep, Fit fit) {
    // The library takes whole seconds only.
    exact = exact || seconds != std::floor(seconds);
    // The cover is always JPEG, whatever the name.
    static const Profile kAnyName{"cover", MP4_OUTPUT_PSP, 0, 0, {0, 0}, 0, 0, 0, 0};
    const Destination destination(cover, kAnyName);
    const std::string& written = destination.written();
    struct stat info {};
    if (lstat(written.c_str(), &info) != 0) {
        if (const std::string why = creationProblem(written); !why.empty())
            throw CliError(ExitCode::Output, "cannot write '" + cover + "': " + why);
    }
    // The library stretches every picture to 160x120: one of another shape is put
    // between black bands first (the exact picture), or its stretched cover is put
    // back into its shape (the library's key picture).
    const std::optional<double> aspect = fit == Fit::Stretch ? std::nullopt : shownAspect(video);
    const double shape = aspect.value_or(4.0 / 3);
    const bool pad = !coverShaped(shape);
    std::optional<ExactPicture> picture;
    if (exact) picture.emplace(video, seconds, pad);
    OutputGuard guard(written);
    auto check = [&](int result) {
        // The library also succeeds with an empty file when it found no picture there.
        std::error_code error;
        const bool filled = fs::file_size(written, error) > 0 && !error;
        if (result == 0 && filled) return;
        if (diskFull(written))
            throw CliError(ExitCode::Output, "cannot write the cover '" + cover + "': no space left on device");
        if (const std::string why = creationProblem(written); !why.empty())
            throw CliError(ExitCode::Output, "cannot write '" + cover + "': " + why);
        throw CliError(noPicture, "found no picture for a cover in '" + video + "' at " +
                                      secondsWritten(seconds) + " s");
    };
    const int result = exact ? MP4GenPSPCoverPicture(picture->path().c_str(), 0, written.c_str())
                             : MP4GenPSPCoverPicture(video.c_str(), static_cast<int>(seconds), written.c_str());
    guard.created();
    check(result);
    if (pad && !exact) {
        const ExactPicture shaped(written, shape);
        check(MP4GenPSPCoverPicture(shaped.path().c_str(), 0, written.c_str()));
    }
    const std::string line = cover + ": " + describeWritten(cover, written);
    if (beforeKeep) beforeKeep();
    destination.finish();
    guard.keep();
    return line;
}

CoverTime chosenCoverTime(const std::string& video, double durationSeconds) {
    CoverTime time;
    time.seconds = thumbnailSeconds(std::max(durationSeconds, 0.0));
    if (const auto later = contentTime(video, time.seconds, std::max(time.seconds, durationSeconds / 2))) {
        // A little past the stamp, so that cutting it down to the time base keeps the picture.
        time.seconds = *later + 1e-4;
        time.exact = true;
    }
    return time;
}

std::string coverPathFor(const std::string& output) {
    return fs::path(output).replace_extension(".jpg").string();
}

}  // namespace cli
