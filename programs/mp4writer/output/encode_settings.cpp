/*
 * Holds the built-in profiles and codec names, and tells before any encoding whether the output's
 * container would take the chosen streams. containerFor settles the muxer name from the profile
 * and the file name; containerProblem looks that muxer up and lets headerWrites try a real header
 * in memory. Only after a refusal are the streams tried singly, to word the message and its hint.
 * The profile table is the only lasting state, and it is constant.
 */
#include "output/encode_settings.h"

#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
}

#include "common/ffmpeg_helpers.h"
#include "common/text.h"
#include "mp4writer.h"

namespace cli {

const std::vector<Profile>& profiles() {
    static const std::vector<Profile> all = {
        {"psp", MP4_OUTPUT_PSP, 320, 240, {30000, 1001}, MP4_CODEC_MPEG4, 768000, MP4_CODEC_AAC, 96000},
        {"narrowband", MP4_OUTPUT_NARROWBAND, 176, 144, {15, 1}, MP4_CODEC_H263, 128000, MP4_CODEC_AMRNB, 12200},
        {"generic", MP4_OUTPUT_GENERIC, 0, 0, {0, 0}, MP4_CODEC_MPEG4, 0, MP4_CODEC_AAC, 128000},
    };
    return all;
}

// The result points into the static table, so callers may keep it and must not free it; null means
// no such name.
const Profile* findProfile(const std::string& name) {
    for (const Profile& p : profiles())
        if (lowerCase(name) == p.name) return &p;
    return nullptr;
}

const char* videoCodecName(int codec) { return codec == MP4_CODEC_H263 ? "h263" : "mpeg4"; }

// kNoAudio must be tested first, as whatever is not AMR-NB falls through to "aac".
const char* audioCodecName(int codec) {
    if (codec == kNoAudio) return "none";
    return codec == MP4_CODEC_AMRNB ? "amrnb" : "aac";
}

bool needsMp4Name(const std::string& output, const Profile& profile) {
    if (profile.outputMode == MP4_OUTPUT_PSP) return false;
    const std::string extension = lowerCase(std::filesystem::path(output).extension().string());
    return extension == ".m4v";
}

const char* containerFor(const std::string& output, const Profile& profile) {
    if (profile.outputMode == MP4_OUTPUT_PSP) return "psp";
    if (needsMp4Name(output, profile)) return "mp4";
    // The library's own rule: the text after the first '.', then the last extension.
    const size_t dot = output.find('.');
    // For "a.b.mp4" this is "b.mp4", which is no muxer's short name, so the extension of the whole
    // name decides. The first '.' may also lie in a folder's name.
    const std::string text = dot == std::string::npos ? std::string() : output.substr(dot + 1);
    const AVOutputFormat* format = av_guess_format(text.c_str(), output.c_str(), nullptr);
    return format != nullptr ? format->name : nullptr;
}

std::string bandsText(const EncodeSettings& settings) {
    auto text = [](const Bands& b) {
        return std::to_string(b.top) + "," + std::to_string(b.bottom) + "," + std::to_string(b.left) + "," +
               std::to_string(b.right);
    };
    // Once the program itself cuts or pads, only its own bands are shown, even if its crop is
    // empty: padding alone gives "pad 0,0,20,20", both give "crop 2,2,0,0, pad 0,0,20,20".
    const bool programCuts = settings.source.crop.any() || settings.source.pad.any();
    const Bands& cut = programCuts ? settings.source.crop : settings.crop;
    std::string result = cut.any() ? "crop " + text(cut) : "";
    if (settings.source.pad.any()) result += (result.empty() ? "pad " : ", pad ") + text(settings.source.pad);
    return result;
}

namespace {

AVCodecID videoCodecId(int codec) { return codec == MP4_CODEC_H263 ? AV_CODEC_ID_H263 : AV_CODEC_ID_MPEG4; }
// kNoAudio would come out as AAC here, so callers must rule out a missing sound track themselves.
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
        // A trial that cannot be set up counts as accepted, so a failed allocation is not reported
        // as a container's refusal.
        if (video == nullptr) return true;
        video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
        video->codecpar->codec_id = videoCodec;
        video->codecpar->width = s.width;
        video->codecpar->height = s.height;
        video->codecpar->format = AV_PIX_FMT_YUV420P;
        // One tick lasts one frame: 30000/1001 frames a second give a time base of 1001/30000.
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
        // Samples in one coded frame: 160 for AMR-NB, which is 20 ms at 8000 Hz, and 1024 for AAC.
        audio->codecpar->frame_size = audioCodec == AV_CODEC_ID_AMR_NB ? 160 : 1024;
        audio->time_base = {1, sampleRate};
    }
    AVIOContext* io = nullptr;
    if (avio_open_dyn_buf(&io) < 0) return true;
    DynamicBufferPtr buffer(io);
    muxer->pb = io;
    const int result = avformat_write_header(muxer.get(), nullptr);
    // The buffer is declared after the muxer and so is destroyed first; clearing pb keeps the
    // muxer from holding a pointer to freed memory.
    muxer->pb = nullptr;
    return result >= 0;
}

}  // namespace

// An output whose name matches no muxer also yields nothing here, so an empty answer does not
// prove that a container was found.
std::optional<std::string> containerProblem(const std::string& output, const EncodeSettings& s,
                                            int sampleRate) {
    const char* name = containerFor(output, *s.profile);
    const AVOutputFormat* format = name != nullptr ? av_guess_format(name, nullptr, nullptr) : nullptr;
    const AVCodecID video = videoCodecId(s.videoCodec);
    // The sample rate alone decides whether sound is tried; with kNoAudio the caller has to pass
    // 0.
    const AVCodecID audio = sampleRate > 0 ? audioCodecId(s.audioCodec) : kNone;
    if (format == nullptr || headerWrites(format, s, video, audio, sampleRate)) return std::nullopt;

    // Which stream it refuses: the PSP container takes only both together, so its codec
    // list says; any other is tried with each stream alone.
    const bool psp = s.profile->outputMode == MP4_OUTPUT_PSP;
    // A nonzero answer from the codec query counts as taken, including the negative one for a
    // muxer that cannot tell.
    const auto takes = [&](AVCodecID codec, bool isVideo) {
        if (psp) return avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL) != 0;
        return isVideo ? headerWrites(format, s, codec, kNone, 0) : headerWrites(format, s, kNone, codec, sampleRate);
    };
    const std::string container = psp ? "a PSP file" : std::string("the ") + name + " container";
    // What would work instead: another container, or the other codec when this one takes it.
    const auto hint = [&](const std::string& option) {
        // In the mp4 container with the option "--audio aac" this gives " (use .3gp or .mov, or
        // --audio aac)"; a PSP file gets no other container suggested, only the option.
        std::string text = psp ? "" : std::string(name) == "mp4" ? "use .3gp or .mov" : "use .mp4, .mov or .3gp";
        if (!option.empty()) text += (text.empty() ? "" : ", or ") + option;
        return " (" + text + ")";
    };
    // The other video codec is suggested only after the same test has accepted it, so the hint
    // does not lead to a second refusal of the video.
    const int otherVideo = s.videoCodec == MP4_CODEC_H263 ? MP4_CODEC_MPEG4 : MP4_CODEC_H263;
    if (!takes(video, true))
        return container + " cannot hold " + videoCodecName(s.videoCodec) + " video" +
               hint(takes(videoCodecId(otherVideo), true) ? std::string("--video ") + videoCodecName(otherVideo) : "");
    // Video is judged first, so when both streams are refused the message speaks of the video.
    // Only AMR-NB has a replacement to offer; refused AAC gets the container hint alone.
    if (audio != kNone && !takes(audio, false))
        return container + " cannot hold " + audioCodecName(s.audioCodec) + " audio" +
               hint(s.audioCodec == MP4_CODEC_AMRNB && takes(AV_CODEC_ID_AAC, false) ? "--audio aac" : "");
    // Neither codec was refused by itself, so the message names the streams together.
    return container + " does not take " + videoCodecName(s.videoCodec) + " video" +
           (audio != kNone ? std::string(" with ") + audioCodecName(s.audioCodec) + " audio" : std::string()) +
           hint("");
}

}  // namespace cli
