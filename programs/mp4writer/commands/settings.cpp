#include "commands/settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "common/cli_error.h"
#include "common/ffmpeg_helpers.h"
#include "common/text.h"
#include "mp4writer.h"

namespace cli {
namespace {

[[noreturn]] void usage(const std::string& message) { throw CliError(ExitCode::Usage, message); }

}  // namespace

std::vector<int> aacSampleRates() {
    std::vector<int> rates = supportedSampleRates(avcodec_find_encoder_by_name("aac"));
    std::sort(rates.begin(), rates.end());
    return rates;
}

namespace {

int nearestAacRate(int rate) {
    int best = rate;
    int64_t bestDistance = -1;
    for (const int r : aacSampleRates()) {
        const int64_t distance = std::llabs(int64_t(r) - rate);
        if (bestDistance < 0 || distance <= bestDistance) {
            best = r;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace

std::string stickTitle(const EncodeOptions& options, const SourceInfo& source, const std::string& input) {
    if (options.title) return *options.title;
    if (!source.title.empty()) return source.title;
    return std::filesystem::path(input).stem().string();
}

std::optional<double> parseSeconds(const std::string& text) {
    // Digits with at most one point: no signs, exponents or words such as "inf".
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 24 * 3600) return std::nullopt;
    return value;
}

std::string batchOutputPath(const std::string& input, const std::string& dir, const Profile& profile) {
    const char* extension = profile.outputMode == MP4_OUTPUT_NARROWBAND ? ".3gp" : ".mp4";
    return (std::filesystem::path(dir) / std::filesystem::path(input).stem()).string() + extension;
}

namespace {

// Width of the picture's shape in output pixels per source row (pixel aspect).
double shownWidth(int64_t width, AVRational aspect) { return double(width) * aspect.num / aspect.den; }

// Extra bands that cut the (already cropped) picture to the output's shape, where
// shapes are what a viewer sees: the source's pixels need not be square.
Crop fitBands(const Crop& crop, int sourceWidth, int sourceHeight, AVRational aspect, int width, int height) {
    Crop bands = crop;
    const int64_t keptWidth = sourceWidth - crop.left - crop.right;
    const int64_t keptHeight = sourceHeight - crop.top - crop.bottom;
    const double shown = shownWidth(keptWidth, aspect) * height;  // compared at a common scale
    const double wanted = double(keptHeight) * width;
    if (shown > wanted + 0.5 * height) {
        const auto keep = std::llround(double(keptHeight) * width / height * aspect.den / aspect.num);
        const auto extra = static_cast<int>(std::max<int64_t>(0, keptWidth - keep));
        bands.left += extra / 2;
        bands.right += extra - extra / 2;
    } else if (shown < wanted - 0.5 * width) {
        const auto keep = std::llround(shownWidth(keptWidth, aspect) * height / width);
        const auto extra = static_cast<int>(std::max<int64_t>(0, keptHeight - keep));
        bands.top += extra / 2;
        bands.bottom += extra - extra / 2;
    }
    return bands;
}

// The shape of one output pixel as players show it: H.263's picture formats have
// 12:11 pixels, which readers take from the format itself; MPEG-4 files say square.
AVRational outputPixelAspect(int videoCodec, int width, int height) {
    static const PictureSize h263Formats[] = {{128, 96}, {176, 144}, {352, 288}, {704, 576}, {1408, 1152}};
    if (videoCodec == MP4_CODEC_H263)
        for (const PictureSize& format : h263Formats)
            if (format.width == width && format.height == height) return {12, 11};
    return {1, 1};
}

int even(double value) { return std::max(2, static_cast<int>(std::llround(value / 2)) * 2); }
int evenDown(double value) { return std::max(2, static_cast<int>(std::floor(value / 2)) * 2); }

// The picture scaled to keep its shape inside the output, with black bands around it
// (even sizes, as 4:2:0 chroma needs). False when the shapes already agree.
bool fitInside(int keptWidth, int keptHeight, AVRational aspect, int width, int height, SourceSetup& setup) {
    const double shown = shownWidth(keptWidth, aspect);
    PictureSize inner{width, height};
    if (shown * height > double(keptHeight) * width)
        inner.height = std::min(height, even(width * keptHeight / shown));
    else
        inner.width = std::min(width, even(height * shown / keptHeight));
    if (inner.width == width && inner.height == height) return false;
    setup.scale = inner;
    setup.pad.top = (height - inner.height) / 2 & ~1;
    setup.pad.bottom = height - inner.height - setup.pad.top;
    setup.pad.left = (width - inner.width) / 2 & ~1;
    setup.pad.right = width - inner.width - setup.pad.left;
    return true;
}

// What the crop leaves of the source; a usage error when it leaves nothing.
PictureSize keptPicture(const Crop& c, const SourceInfo& source);

// The options' size, else the profile's, else the natural one; an input error when that
// is too small to encode.
PictureSize outputSize(const EncodeOptions& options, const SourceInfo& source, PictureSize kept);

// Generic files keep the picture's shape in square pixels, within the size limits.
PictureSize naturalSize(PictureSize kept, AVRational sampleAspect);

// The rate, the codecs, their bit rates and the title, for the size already in S.
void chooseCoding(const EncodeOptions& options, const SourceInfo& source, EncodeSettings& s);

// Who cuts, scales and pads the kept picture into the output's shape, as the fit asks.
void fitPicture(const EncodeOptions& options, const SourceInfo& source, PictureSize kept, EncodeSettings& s);

// The rate the source's sound is handed in at, when there is sound to hand in.
void chooseSampleRate(const EncodeOptions& options, const SourceInfo& source, EncodeSettings& s);

// A usage error when --cover asks for a time the source does not reach.
void checkCoverTime(const EncodeOptions& options, const SourceInfo& source);

}  // namespace

EncodeSettings resolveSettings(const EncodeOptions& options, const SourceInfo& source) {
    EncodeSettings s;
    s.profile = options.profile;
    const PictureSize kept = keptPicture(options.crop, source);
    const PictureSize size = outputSize(options, source, kept);
    s.width = size.width;
    s.height = size.height;
    chooseCoding(options, source, s);
    fitPicture(options, source, kept, s);
    s.source.deinterlace = options.deinterlace;
    s.source.fastDecode = !options.exactDecode && 2 * s.width <= source.width && 2 * s.height <= source.height;
    chooseSampleRate(options, source, s);
    checkCoverTime(options, source);
    return s;
}

namespace {

PictureSize keptPicture(const Crop& c, const SourceInfo& source) {
    if (int64_t(c.left) + c.right >= source.width || int64_t(c.top) + c.bottom >= source.height)
        usage("--crop " + std::to_string(c.top) + "," + std::to_string(c.bottom) + "," +
              std::to_string(c.left) + "," + std::to_string(c.right) + " leaves nothing of the " +
              std::to_string(source.width) + "x" + std::to_string(source.height) + " source");
    return {source.width - c.left - c.right, source.height - c.top - c.bottom};
}

PictureSize outputSize(const EncodeOptions& options, const SourceInfo& source, PictureSize kept) {
    const Profile& profile = *options.profile;
    const PictureSize natural = naturalSize(kept, source.sampleAspect);
    PictureSize size;
    size.width = options.width.value_or(profile.width != 0 ? profile.width : natural.width);
    size.height = options.height.value_or(profile.height != 0 ? profile.height : natural.height);
    if (size.width < 16 || size.height < 16)
        throw CliError(ExitCode::Input, "the source is " + std::to_string(source.width) + "x" +
                                            std::to_string(source.height) + ": too small to encode");
    return size;
}

PictureSize naturalSize(PictureSize kept, AVRational sampleAspect) {
    PictureSize natural{even(shownWidth(kept.width, sampleAspect)), kept.height & ~1};
    if (sampleAspect.num == sampleAspect.den) natural.width = kept.width & ~1;
    if (const int longest = std::max(natural.width, natural.height); longest > kMaxSide) {
        natural.width = evenDown(double(natural.width) * kMaxSide / longest);
        natural.height = evenDown(double(natural.height) * kMaxSide / longest);
    }
    return natural;
}

void chooseCoding(const EncodeOptions& options, const SourceInfo& source, EncodeSettings& s) {
    const Profile& profile = *options.profile;
    // A still's rate is made up by its container (1 fps, or the time base's 1000):
    // it gets the rate FFmpeg gives a picture file, so the file ends with the sound.
    const AVRational sourceRate = source.still ? AVRational{25, 1} : source.frameRate;
    s.fps = options.fps.value_or(profile.fps.num != 0 ? profile.fps : sourceRate);
    s.videoCodec = options.videoCodec.value_or(profile.videoCodec);
    // Generic: about 0.15 bit per pixel and picture, where MPEG-4 Visual looks clean.
    const double bySize = 0.15 * s.width * s.height * av_q2d(s.fps);
    s.videoBitRate = options.videoBitRate.value_or(
        profile.videoBitRate != 0 ? profile.videoBitRate
                                  : static_cast<int>(std::clamp(bySize, 256000.0, 20000000.0)));
    s.audioCodec = options.audioCodec.value_or(profile.audioCodec);
    s.audioBitRate = options.audioBitRate.value_or(profile.audioBitRate);
    if (s.audioCodec == MP4_CODEC_AAC && !options.audioBitRate && profile.audioCodec != MP4_CODEC_AAC)
        s.audioBitRate = 32000;  // AAC in a narrowband file: 8000 Hz mono
    s.title = options.title.value_or("");
}

void fitPicture(const EncodeOptions& options, const SourceInfo& source, PictureSize kept, EncodeSettings& s) {
    const Crop& c = options.crop;
    // Shapes are compared as shown: a source pixel measured in output pixels.
    const AVRational aspect =
        av_div_q(source.sampleAspect, outputPixelAspect(s.videoCodec, s.width, s.height));
    switch (options.fit) {
        case Fit::Pad:
            // The program cuts, scales and pads when the shapes differ; else the library
            // cuts and scales, as for the other fits.
            if (fitInside(kept.width, kept.height, aspect, s.width, s.height, s.source))
                s.source.crop = c;
            else
                s.crop = c;
            break;
        case Fit::Crop:
            s.crop = fitBands(c, source.width, source.height, aspect, s.width, s.height);
            break;
        case Fit::Stretch:
            s.crop = c;
            break;
    }
}

void chooseSampleRate(const EncodeOptions& options, const SourceInfo& source, EncodeSettings& s) {
    // Generic AAC takes the source's rate when the encoder can, else the nearest it can;
    // the other profiles' rates are the library's, which converts any rate.
    if (s.audioCodec != kNoAudio && source.sampleRate > 0) {
        const Profile& profile = *options.profile;
        const bool libraryRate =
            profile.outputMode == MP4_OUTPUT_PSP || profile.outputMode == MP4_OUTPUT_NARROWBAND;
        s.source.sampleRate = libraryRate || s.audioCodec != MP4_CODEC_AAC
                                  ? source.sampleRate
                                  : options.audioRate.value_or(nearestAacRate(source.sampleRate));
    }
}

void checkCoverTime(const EncodeOptions& options, const SourceInfo& source) {
    if (options.coverSeconds && source.durationSeconds > 0 && *options.coverSeconds >= source.durationSeconds)
        usage("--cover " + secondsWritten(*options.coverSeconds) + ": the source lasts only " +
              secondsWritten(source.durationSeconds) + " s");
}

}  // namespace

}  // namespace cli
