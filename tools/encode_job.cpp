/*
 * Runs one encoding job from an opened source to a finished file. The output context takes its
 * set-up in a fixed order: video stream, sound stream if there is one, crop, input rate, then the
 * header; only after that do pictures and sound go in, alternating, one picture with the sound
 * that belongs to it. Failures leave as CliError, and since a local owning pointer holds the
 * context, unwinding closes the output as well. The stop flag is shared with the rest of the
 * program and is polled between pictures.
 */
#include "encode_job.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

extern "C" {
#include <libavutil/error.h>
}

#include "cli_error.h"
#include "mp4writer.h"

namespace cli {

std::atomic<bool> interruptRequested{false};

namespace {

namespace fs = std::filesystem;

struct OutputCloser {
    void operator()(MP4OutputContext* context) const { CloseMP4OutputContext(context); }
};
using OutputPtr = std::unique_ptr<MP4OutputContext, OutputCloser>;

// PSP players need a sound track: a source without one gets silence at the rate the
// profile encodes, so that nothing is resampled.
constexpr int kSilenceRate = 24000;

}  // namespace

EncodeReport encodeToFile(Source& source, const EncodeSettings& settings, const std::string& output,
                          OutputGuard& guard, const ProgressCallback& onProgress) {
    const SourceInfo& in = source.info();
    const auto started = std::chrono::steady_clock::now();
    // Closed before the guard looks at the file.
    OutputPtr context(CreateMP4OutputContext(output.c_str(),
                                             settings.title.empty() ? nullptr : settings.title.c_str(),
                                             settings.profile->outputMode, in.width, in.height,
                                             settings.width, settings.height));
    guard.created();
    if (!context) throw CliError(ExitCode::Output, "out of memory");
    // Builds the error and leaves the throwing to the caller. Whether the file exists tells a path
    // that could not be created from settings the library turned down; the error_code overload
    // keeps a failed check from throwing, so it counts as a missing file.
    auto refuse = [&](const std::string& what) -> CliError {
        std::error_code error;
        if (!fs::exists(output, error)) return CliError(ExitCode::Output, "cannot create '" + output + "'");
        return CliError(ExitCode::Output, "cannot write '" + output + "': the library refused " + what);
    };

    if (MP4AddVideoStream(context.get(), settings.videoCodec, settings.videoBitRate,
                          settings.fps.num, settings.fps.den) != 0) {
        throw refuse(std::string("the ") + videoCodecName(settings.videoCodec) + " video stream at " +
                     std::to_string(settings.width) + "x" + std::to_string(settings.height) +
                     (settings.videoCodec == MP4_CODEC_H263
                          ? " (h263 takes 128x96, 176x144, 352x288, 704x576 or 1408x1152)"
                          : ""));
    }
    const bool sourceSound = in.sampleRate > 0;
    const bool silence = !sourceSound && settings.profile->outputMode == MP4_OUTPUT_PSP;
    const int sampleRate = sourceSound ? in.sampleRate : kSilenceRate;
    const bool sound = settings.audioCodec != kNoAudio && (sourceSound || silence);
    if (sound && MP4AddAudioStream(context.get(), settings.audioCodec, sampleRate,
                                   settings.audioBitRate, 2) != 0) {
        throw refuse(std::string("the ") + audioCodecName(settings.audioCodec) + " audio stream from " +
                     std::to_string(sampleRate) + " Hz");
    }
    const Crop& c = settings.crop;
    if (MP4CropVideoFrame(context.get(), c.top, c.bottom, c.left, c.right) != 0)
        throw refuse("the crop bands");
    MP4SetInputFPS(context.get(), in.frameRate.num, in.frameRate.den);
    // A negative result is an FFmpeg error code, so av_strerror can put it into words.
    if (const int result = MP4WriteHeader(context.get()); result < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE] = {};
        av_strerror(result, text, sizeof text);
        throw refuse(std::string("the header (") + text + ")");
    }

    EncodeReport report;
    std::vector<int16_t> quiet;
    SourcePicture picture;
    while (source.next(picture)) {
        if (interruptRequested) throw CliError(ExitCode::Interrupted, "interrupted");
        if (MP4GenVideoFrame(context.get(), picture.planes, picture.lineSize, in.chroma) != 1)
            throw refuse("the picture layout");
        const void* samples = sound ? picture.samples : nullptr;
        int sampleFrames = sound ? picture.sampleFrames : 0;
        if (silence) {
            // As many sample frames as the pictures so far cover, so the totals never drift.
            const int64_t n = report.pictures;
            // Differences of a running total carry the rounding along. At 24000 Hz and 30000/1001
            // pictures a second, a picture covers 800.8 sample frames: the totals 800, 1601, 2402,
            // 3203, 4004 give 800 once and then 801 four times, exactly 4004 after five pictures.
            const auto total = [&](int64_t pictures) {
                return pictures * sampleRate * in.frameRate.den / in.frameRate.num;
            };
            sampleFrames = static_cast<int>(total(n + 1) - total(n));
            quiet.assign(static_cast<size_t>(sampleFrames) * 2, 0);
            samples = quiet.data();
        }
        // The size is in bytes: a sample frame is two 16-bit channels, hence 4, which matches the
        // 2 channels given to MP4AddAudioStream.
        MP4PutFrameData(context.get(), samples, sampleFrames * 4);
        // Counted only after the silence was measured, which needs the number of earlier pictures,
        // and before the callback, which reports this one too.
        ++report.pictures;
        if (onProgress) onProgress(picture.seconds, report.pictures);
    }
    // A stop asked for while the source was ending still stops: no file counts as done then.
    if (interruptRequested) throw CliError(ExitCode::Interrupted, "interrupted");
    if (report.pictures == 0) throw CliError(ExitCode::Input, "no picture of the source could be decoded");
    // Must come before the clock is read, so that the time includes finishing the file, and before
    // returning, as the caller reads the file back.
    context.reset();  // writes the rest and the trailer
    report.wallSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return report;
}

}  // namespace cli
