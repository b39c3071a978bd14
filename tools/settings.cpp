#include "settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "av_ptr.h"

#include "cli_error.h"
#include "ffmpeg_compat.h"
#include "mp4writer.h"

namespace cli {
namespace {

// Being noreturn, it lets callers carry on after a failed check without a return of their own.
[[noreturn]] void usage(const std::string& message) { throw CliError(ExitCode::Usage, message); }

}  // namespace

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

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

const std::vector<Profile>& profiles() {
    // Built once and never changed, so the Profile pointers kept in EncodeOptions and
    // EncodeSettings stay valid. The zeros in the generic row mark what resolveSettings takes from
    // the source.
    static const std::vector<Profile> all = {
        {"psp", MP4_OUTPUT_PSP, 320, 240, {30000, 1001}, MP4_CODEC_MPEG4, 768000, MP4_CODEC_AAC, 96000},
        {"narrowband", MP4_OUTPUT_NARROWBAND, 176, 144, {15, 1}, MP4_CODEC_H263, 128000, MP4_CODEC_AMRNB, 12200},
        {"generic", MP4_OUTPUT_GENERIC, 0, 0, {0, 0}, MP4_CODEC_MPEG4, 0, MP4_CODEC_AAC, 128000},
    };
    return all;
}

const Profile* findProfile(const std::string& name) {
    for (const Profile& p : profiles())
        if (lowerCase(name) == p.name) return &p;
    return nullptr;
}

const char* videoCodecName(int codec) { return codec == MP4_CODEC_H263 ? "h263" : "mpeg4"; }

const char* audioCodecName(int codec) {
    if (codec == kNoAudio) return "none";
    return codec == MP4_CODEC_AMRNB ? "amrnb" : "aac";
}

std::string stickTitle(const EncodeOptions& options, const SourceInfo& source, const std::string& input) {
    if (options.title) return *options.title;
    if (!source.title.empty()) return source.title;
    return std::filesystem::path(input).stem().string();
}

bool needsMp4Name(const std::string& output, const Profile& profile) {
    if (profile.outputMode == MP4_OUTPUT_PSP) return false;
    const std::string extension = lowerCase(std::filesystem::path(output).extension().string());
    return extension == ".m4v";
}

std::optional<double> parseSeconds(const std::string& text) {
    // Digits with at most one point: no signs, exponents or words such as "inf".
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 24 * 3600) return std::nullopt;
    return value;
}

std::string secondsWritten(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    std::string written = text;
    while (written.back() == '0') written.pop_back();
    if (written.back() == '.') written.pop_back();
    return written;
}

std::string batchOutputPath(const std::string& input, const std::string& dir, const Profile& profile) {
    const char* extension = profile.outputMode == MP4_OUTPUT_NARROWBAND ? ".3gp" : ".mp4";
    // Only the last extension goes: "clips/a.b.avi" with DIR "out" becomes "out/a.b.mp4". Inputs
    // that differ only in folder or extension map to the same path.
    return (std::filesystem::path(dir) / std::filesystem::path(input).stem()).string() + extension;
}

const char* containerFor(const std::string& output, const Profile& profile) {
    if (profile.outputMode == MP4_OUTPUT_PSP) return "psp";
    if (needsMp4Name(output, profile)) return "mp4";
    // The library's own rule: the text after the first '.', then the last extension.
    const size_t dot = output.find('.');
    const std::string text = dot == std::string::npos ? std::string() : output.substr(dot + 1);
    // A muxer of that short name outweighs the extension. For "clip.mov" the text is "mov", itself
    // a muxer name; for "a.b.mp4" it is "b.mp4", which names none, so the extension decides.
    const AVOutputFormat* format = av_guess_format(text.c_str(), output.c_str(), nullptr);
    return format != nullptr ? format->name : nullptr;
}

namespace {

// Width of the picture's shape in output pixels per source row (pixel aspect).
double shownWidth(int64_t width, AVRational aspect) { return double(width) * aspect.num / aspect.den; }

// Extra bands that cut the (already cropped) picture to the output's shape, where
// shapes are what a viewer sees: the source's pixels need not be square.
Crop fitBands(const Crop& crop, int sourceWidth, int sourceHeight, AVRational aspect, int width, int height) {
    // Starts from the user's crop, so the result holds both cuts and replaces CROP instead of
    // adding to it.
    Crop bands = crop;
    const int64_t keptWidth = sourceWidth - crop.left - crop.right;
    const int64_t keptHeight = sourceHeight - crop.top - crop.bottom;
    // Both shapes are multiplied out to avoid dividing. A 176x144 source with 12:11 pixels is
    // shown 192 wide; for 320x240 both 192 * 240 and 144 * 320 give 46080, so nothing more is cut.
    const double shown = shownWidth(keptWidth, aspect) * height;  // compared at a common scale
    const double wanted = double(keptHeight) * width;
    // SHOWN carries the factor HEIGHT, so the margin is half a shown pixel of width; a smaller
    // difference counts as rounding and cuts nothing.
    if (shown > wanted + 0.5 * height) {
        // Dividing by the pixel aspect turns shown pixels back into source columns. With square
        // pixels, 1920x1080 for 320x240 keeps 1080 * 320 / 240 = 1440 columns, and the 480 extra
        // split into 240 on each side.
        const auto keep = std::llround(double(keptHeight) * width / height * aspect.den / aspect.num);
        const auto extra = static_cast<int>(std::max<int64_t>(0, keptWidth - keep));
        bands.left += extra / 2;
        // Takes the odd column when the extra does not halve evenly.
        bands.right += extra - extra / 2;
    } else if (shown < wanted - 0.5 * width) {
        // Too tall, so rows go instead: 640x640 for 320x240 keeps 640 * 240 / 320 = 480 rows and
        // loses 80 at the top and 80 at the bottom.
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

// Rounds to the nearest even number, 181 to 182, and never below 2.
int even(double value) { return std::max(2, static_cast<int>(std::llround(value / 2)) * 2); }
// Rounds down, so a side scaled to a limit cannot end up above it.
int evenDown(double value) { return std::max(2, static_cast<int>(std::floor(value / 2)) * 2); }

// The picture scaled to keep its shape inside the output, with black bands around it
// (even sizes, as 4:2:0 chroma needs). False when the shapes already agree.
bool fitInside(int keptWidth, int keptHeight, AVRational aspect, int width, int height, SourceSetup& setup) {
    // The picture fills one side of the output and the other shrinks: 1920x1080 with square pixels
    // in 320x240 becomes 320x180, with 30 black rows above and 30 below.
    const double shown = shownWidth(keptWidth, aspect);
    PictureSize inner{width, height};
    if (shown * height > double(keptHeight) * width)
        inner.height = std::min(height, even(width * keptHeight / shown));
    else
        inner.width = std::min(width, even(height * shown / keptHeight));
    // Rounding to even sizes can hide a small difference in shape. SETUP is then left untouched
    // and the caller hands the crop to the library.
    if (inner.width == width && inner.height == height) return false;
    setup.scale = inner;
    // The top band is rounded down to even and the bottom takes the rest. 1920x1080 in 480x272
    // scales to 480x270, and the two spare rows give 0 above and 2 below. As the output and inner
    // sizes are even, all four bands are too.
    setup.pad.top = (height - inner.height) / 2 & ~1;
    setup.pad.bottom = height - inner.height - setup.pad.top;
    setup.pad.left = (width - inner.width) / 2 & ~1;
    setup.pad.right = width - inner.width - setup.pad.left;
    return true;
}

}  // namespace

EncodeSettings resolveSettings(const EncodeOptions& options, const SourceInfo& source) {
    const Profile& profile = *options.profile;
    EncodeSettings s;
    s.profile = &profile;

    const Crop& c = options.crop;
    if (int64_t(c.left) + c.right >= source.width || int64_t(c.top) + c.bottom >= source.height)
        usage("--crop " + std::to_string(c.top) + "," + std::to_string(c.bottom) + "," +
              std::to_string(c.left) + "," + std::to_string(c.right) + " leaves nothing of the " +
              std::to_string(source.width) + "x" + std::to_string(source.height) + " source");
    const int keptWidth = source.width - c.left - c.right;
    const int keptHeight = source.height - c.top - c.bottom;

    // Generic files keep the picture's shape in square pixels, within the size limits.
    int naturalWidth = even(shownWidth(keptWidth, source.sampleAspect));
    int naturalHeight = keptHeight & ~1;
    if (source.sampleAspect.num == source.sampleAspect.den) naturalWidth = keptWidth & ~1;
    if (const int longest = std::max(naturalWidth, naturalHeight); longest > kMaxSide) {
        naturalWidth = evenDown(double(naturalWidth) * kMaxSide / longest);
        naturalHeight = evenDown(double(naturalHeight) * kMaxSide / longest);
    }
    s.width = options.width.value_or(profile.width != 0 ? profile.width : naturalWidth);
    s.height = options.height.value_or(profile.height != 0 ? profile.height : naturalHeight);
    if (s.width < 16 || s.height < 16)
        throw CliError(ExitCode::Input, "the source is " + std::to_string(source.width) + "x" +
                                            std::to_string(source.height) + ": too small to encode");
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

    // Shapes are compared as shown: a source pixel measured in output pixels.
    const AVRational aspect =
        av_div_q(source.sampleAspect, outputPixelAspect(s.videoCodec, s.width, s.height));
    switch (options.fit) {
        case Fit::Pad:
            // The program cuts, scales and pads when the shapes differ; else the library
            // cuts and scales, as for the other fits.
            if (fitInside(keptWidth, keptHeight, aspect, s.width, s.height, s.source))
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
    s.source.deinterlace = options.deinterlace;
    s.source.fastDecode = !options.exactDecode && 2 * s.width <= source.width && 2 * s.height <= source.height;

    // Generic AAC takes the source's rate when the encoder can, else the nearest it can;
    // the other profiles' rates are the library's, which converts any rate.
    if (s.audioCodec != kNoAudio && source.sampleRate > 0) {
        const bool libraryRate =
            profile.outputMode == MP4_OUTPUT_PSP || profile.outputMode == MP4_OUTPUT_NARROWBAND;
        s.source.sampleRate = libraryRate || s.audioCodec != MP4_CODEC_AAC
                                  ? source.sampleRate
                                  : options.audioRate.value_or(nearestAacRate(source.sampleRate));
    }

    if (options.coverSeconds && source.durationSeconds > 0 && *options.coverSeconds >= source.durationSeconds)
        usage("--cover " + secondsWritten(*options.coverSeconds) + ": the source lasts only " +
              secondsWritten(source.durationSeconds) + " s");
    return s;
}

std::string bandsText(const EncodeSettings& settings) {
    auto text = [](const Bands& b) {
        return std::to_string(b.top) + "," + std::to_string(b.bottom) + "," + std::to_string(b.left) + "," +
               std::to_string(b.right);
    };
    const bool programCuts = settings.source.crop.any() || settings.source.pad.any();
    const Bands& cut = programCuts ? settings.source.crop : settings.crop;
    std::string result = cut.any() ? "crop " + text(cut) : "";
    if (settings.source.pad.any()) result += (result.empty() ? "pad " : ", pad ") + text(settings.source.pad);
    return result;
}

namespace {

AVCodecID videoCodecId(int codec) { return codec == MP4_CODEC_H263 ? AV_CODEC_ID_H263 : AV_CODEC_ID_MPEG4; }
// kNoAudio would come out as AAC here, so containerProblem calls it only when there is a sample
// rate.
AVCodecID audioCodecId(int codec) { return codec == MP4_CODEC_AMRNB ? AV_CODEC_ID_AMR_NB : AV_CODEC_ID_AAC; }

constexpr AVCodecID kNone = AV_CODEC_ID_NONE;

// Whether the muxer writes a header for these streams (kNone: left out), tried into memory.
bool headerWrites(const AVOutputFormat* format, const EncodeSettings& s, AVCodecID videoCodec,
                  AVCodecID audioCodec, int sampleRate) {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, format, nullptr, nullptr) < 0) return true;  // not ours to judge
    MuxingContextPtr muxer(raw);
    if (videoCodec != kNone) {
        AVStream* video = avformat_new_stream(muxer.get(), nullptr);
        if (video == nullptr) return true;
        video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        video->codecpar->codec_id = videoCodec;
        video->codecpar->width = s.width;
        video->codecpar->height = s.height;
        video->codecpar->format = AV_PIX_FMT_YUV420P;
        video->time_base = av_inv_q(s.fps);
    }
    if (audioCodec != kNone) {
        AVStream* audio = avformat_new_stream(muxer.get(), nullptr);
        if (audio == nullptr) return true;
        audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
        audio->codecpar->codec_id = audioCodec;
        audio->codecpar->sample_rate = sampleRate;
        av_channel_layout_default(&audio->codecpar->ch_layout,
                                  s.profile->outputMode == MP4_OUTPUT_NARROWBAND ? 1 : 2);
        audio->codecpar->frame_size = audioCodec == AV_CODEC_ID_AMR_NB ? 160 : 1024;
        audio->time_base = {1, sampleRate};
    }
    AVIOContext* io = nullptr;
    if (avio_open_dyn_buf(&io) < 0) return true;
    DynamicBufferPtr buffer(io);
    muxer->pb = io;
    const int result = avformat_write_header(muxer.get(), nullptr);
    muxer->pb = nullptr;
    return result >= 0;
}

}  // namespace

// Tries all the streams together first, and looks for the one to blame only when that fails. An
// output name that matches no muxer gives no problem here, as parseEncodeOptions reports it for a
// single file.
std::optional<std::string> containerProblem(const std::string& output, const EncodeSettings& s,
                                            int sampleRate) {
    const char* name = containerFor(output, *s.profile);
    const AVOutputFormat* format = name != nullptr ? av_guess_format(name, nullptr, nullptr) : nullptr;
    const AVCodecID video = videoCodecId(s.videoCodec);
    const AVCodecID audio = sampleRate > 0 ? audioCodecId(s.audioCodec) : kNone;
    if (format == nullptr || headerWrites(format, s, video, audio, sampleRate)) return std::nullopt;

    // Which stream it refuses: the PSP container takes only both together, so its codec
    // list says; any other is tried with each stream alone.
    const bool psp = s.profile->outputMode == MP4_OUTPUT_PSP;
    const auto takes = [&](AVCodecID codec, bool isVideo) {
        // The query gives a negative value when the muxer cannot tell, and that counts as taken.
        if (psp) return avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) != 0;
        return isVideo ? headerWrites(format, s, codec, kNone, 0) : headerWrites(format, s, kNone, codec, sampleRate);
    };
    const std::string container = psp ? "a PSP file" : std::string("the ") + name + " container";
    // What would work instead: another container, or the other codec when this one takes it.
    const auto hint = [&](const std::string& option) {
        std::string text = psp ? "" : std::string(name) == "mp4" ? "use .3gp or .mov" : "use .mp4, .mov or .3gp";
        if (!option.empty()) text += (text.empty() ? "" : ", or ") + option;
        return " (" + text + ")";
    };
    // The other codec is suggested only after the same container has been found to take it.
    const int otherVideo = s.videoCodec == MP4_CODEC_H263 ? MP4_CODEC_MPEG4 : MP4_CODEC_H263;
    // Video is tested first, so when both streams would be refused the message names the video.
    if (!takes(video, true))
        return container + " cannot hold " + videoCodecName(s.videoCodec) + " video" +
               hint(takes(videoCodecId(otherVideo), true) ? std::string("--video ") + videoCodecName(otherVideo) : "");
    if (audio != kNone && !takes(audio, false))
        return container + " cannot hold " + audioCodecName(s.audioCodec) + " audio" +
               hint(s.audioCodec == MP4_CODEC_AMRNB && takes(AV_CODEC_ID_AAC, false) ? "--audio aac" : "");
    // Reached when each stream passes alone but the header with all of them was refused, so the
    // message names the combination.
    return container + " does not take " + videoCodecName(s.videoCodec) + " video" +
           (audio != kNone ? std::string(" with ") + audioCodecName(s.audioCodec) + " audio" : std::string()) +
           hint("");
}

}  // namespace cli
