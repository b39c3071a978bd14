// Writing one video file or one cover picture: under the guard, read back before it
// counts, and described in one line.
#pragma once

#include <functional>
#include <string>

#include "common/cli_error.h"
#include "output/encode_job.h"
#include "output/encode_settings.h"
#include "source/source.h"

namespace cli {

struct WrittenVideo {
    EncodeReport report;
    std::string line;  // "PATH: CONTAINER, streams, length, bytes[, title]"
    std::string warning;  // why the file may hold less than the source promised; empty: nothing
};

// Encodes SOURCE into OUTPUT (a ".m4v" name gets an MP4 file, written under a
// temporary ".mp4" name next to it and renamed). Throws CliError; nothing this run
// created is left behind then.
WrittenVideo writeVideo(Source& source, const EncodeSettings& settings, const std::string& output,
                        const ProgressCallback& onProgress = {});

// The source's sound as the library is given it: 0 when the file gets no sound track.
int soundRate(const EncodeSettings& settings, const SourceInfo& source);

// Writes the 160x120 cover of VIDEO at SECONDS. exact, or a fraction of a second: the
// picture shown at that time, decoded here; otherwise the library's own pick (the first
// key picture at or before it, the last one past the end). Fit::Pad keeps the shape
// the picture is shown in (pixel aspect, rotation) between black bands; Fit::Stretch
// fills the 160x120 as the library does. A video that gives no picture throws
// CliError(noPicture). Returns the summary line. beforeKeep, when given, runs once the
// picture is written and before it is kept: what it throws fails the call, and the
// file this run made is removed.
std::string writeCover(const std::string& video, double seconds, const std::string& cover, bool exact,
                       ExitCode noPicture, const std::function<void()>& beforeKeep = {}, Fit fit = Fit::Pad);

// Where a cover is cut from when no time is given: a tenth of the way into VIDEO
// (thumbnailSeconds), or the first key picture after it, up to half of it, that is not
// nearly uniform (black, a fade, a logo on black). exact: a key picture's own time,
// which the library's whole seconds may not reach.
struct CoverTime {
    double seconds = 0;
    bool exact = false;
};
CoverTime chosenCoverTime(const std::string& video, double durationSeconds);

// The cover that --cover writes next to OUTPUT: OUTPUT with ".jpg".
std::string coverPathFor(const std::string& output);

}  // namespace cli
