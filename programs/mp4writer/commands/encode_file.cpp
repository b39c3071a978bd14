/*
 * Resolves and checks one source's settings in checkedSettings, so that what the container or the
 * encoder would refuse fails as a usage error before anything is written, then writes the video in
 * encodeFile and cuts its cover from the result.
 */
#include "commands/encode_file.h"

#include "common/cli_error.h"
#include "common/text.h"

namespace cli {

EncodeSettings checkedSettings(const EncodeOptions& options, const SourceInfo& source) {
    const EncodeSettings settings = resolveSettings(options, source);
    if (const auto problem = containerProblem(options.output, settings, soundRate(settings, source)))
        throw CliError(ExitCode::Usage, *problem);
    if (const auto problem = videoProblem(settings)) throw CliError(ExitCode::Usage, *problem);
    return settings;
}

EncodedFile encodeFile(Source& source, const EncodeOptions& options, const EncodeSettings& settings,
                       const EncodeSteps& steps) {
    EncodedFile file;
    file.video = writeVideo(source, settings, options.output, steps.onProgress);
    if (steps.afterVideo) steps.afterVideo(file.video);
    const std::string cover = coverPathFor(options.output);
    // A cover is cut from the written file and not from the source, so both cover branches have to
    // stay after writeVideo.
    if (options.coverSeconds)
        file.coverLine = writeCover(options.output, *options.coverSeconds, cover, false, ExitCode::Output);
    if (options.chosenCover) {
        // The search is bounded by the seconds the written video reached, and the summary names
        // the time found because the user gave none.
        const CoverTime time = chosenCoverTime(options.output, file.video.report.reachedSeconds);
        file.coverLine = writeCover(options.output, time.seconds, cover, time.exact, ExitCode::Output) + " (from " +
                         secondsWritten(time.seconds) + " s)";
    }
    return file;
}

}  // namespace cli
