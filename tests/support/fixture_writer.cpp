/*
 * Encodes synthetic pictures and a sine tone with libavcodec, muxes them into a small file, and
 * can seek into a file to show what a decoder returns there. writeFixture sets up one
 * FixtureStream per stream, opens the encoders before the header goes out, then sends the pictures
 * in turn with the sound kept level. Each picture is drawn in 8-bit 4:4:4 and converted to the
 * stream's own layout and range, so one drawing routine serves every format. The level functions
 * convert between a frame number and the luma seen after decoding. Writing errors come back as
 * short strings, success as an empty one.
 */
#include "support/fixture_writer.h"

#include "ffmpeg/av_ptr.h"

#include <algorithm>
#include <cmath>
#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace testing_support {
namespace {

// Closes the file before the context is freed, because pb is reached through the context. Formats
// flagged AVFMT_NOFILE do their own I/O, so their pb is left alone. A null pb covers returns
// before avio_open.
struct OutputCloser {
    void operator()(AVFormatContext* p) const {
        if (p->pb != nullptr && (p->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&p->pb);
        avformat_free_context(p);
    }
};
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;
using Input = mp4w::InputContextPtr;
using Codec = mp4w::CodecContextPtr;
using Frame = mp4w::FramePtr;
using Packet = mp4w::PacketPtr;
using Scaler = mp4w::ScalerPtr;

constexpr int kAudioRate = 44100;

// One stream being written: its encoder and, for video, the picture source.
struct FixtureStream {
    // Owned by the output context; never freed from here.
    AVStream* stream = nullptr;
    Codec encoder;
    Frame frame;
    // Null marks the sound stream, which is how the write loops tell the two kinds apart.
    // Otherwise it points into the recipe, which must outlive this struct.
    const FixtureVideo* video = nullptr;
    Frame pattern;   // the frame's content in 8-bit limited-range 4:4:4
    Scaler toTarget;  // 4:4:4 limited -> the stream's layout and range
    int64_t next = 0;  // frame number or audio sample frames sent
};

// The YUVJ formats are the same layouts with full range implied. The scaler is told the range
// separately through dst_range, so it gets the plain layout.
AVPixelFormat plainFormat(AVPixelFormat format) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: return AV_PIX_FMT_YUV444P;
        default: return format;
    }
}

// Null when the frame or its buffers cannot be had. Alignment 0 lets FFmpeg choose, so linesize
// may be larger than the width and rows must be stepped by it.
Frame makeFrame(AVPixelFormat format, int width, int height) {
    Frame frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame.get(), 0) < 0) return nullptr;
    return frame;
}

// With the default width of 192 the bar is 48 wide: columns 0 to 47, or 144 to 191 with
// barOnRight. Chroma changes at half height across the whole width, bar included.
void drawPattern(AVFrame* f, const FixtureVideo& video, int number) {
    const int barStart = video.barOnRight ? video.width - video.width / 4 : 0;
    const int barEnd = barStart + video.width / 4;
    for (int y = 0; y < f->height; ++y) {
        uint8_t* luma = f->data[0] + static_cast<ptrdiff_t>(y) * f->linesize[0];
        uint8_t* u = f->data[1] + static_cast<ptrdiff_t>(y) * f->linesize[1];
        uint8_t* v = f->data[2] + static_cast<ptrdiff_t>(y) * f->linesize[2];
        const bool top = y < f->height / 2;
        for (int x = 0; x < f->width; ++x) {
            luma[x] = static_cast<uint8_t>(x >= barStart && x < barEnd ? kFixtureBarLuma
                                                                        : fixtureLuma(number));
            u[x] = static_cast<uint8_t>(top ? kFixtureTopU : kFixtureBottomU);
            v[x] = static_cast<uint8_t>(top ? kFixtureTopV : kFixtureBottomV);
        }
    }
}

// Prepares the encoder, both frames and the scaler between them. out.stream must already be set,
// since the encoder's parameters are copied into it.
std::string openVideo(AVFormatContext* oc, const FixtureRecipe& recipe, const FixtureVideo& video,
                      FixtureStream& out) {
    const AVCodec* codec = nullptr;
    for (const auto& name : video.encoders) {
        // The first name that libavcodec knows is final: if that encoder then fails to open, the
        // next name is not tried.
        if ((codec = avcodec_find_encoder_by_name(name.c_str())) != nullptr) break;
    }
    if (codec == nullptr) return "no encoder available for a video stream";
    out.video = &video;
    out.encoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext* cc = out.encoder.get();
    cc->width = video.width;
    cc->height = video.height;
    cc->pix_fmt = video.format;
    cc->color_range = video.fullRange ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    // One tick per picture, so a pts is simply the frame number. forcedSeekPoints and the packet
    // duration of 1 rely on this.
    cc->time_base = AVRational{1, recipe.fps};
    cc->framerate = AVRational{recipe.fps, 1};
    cc->gop_size = video.gop;
    cc->max_b_frames = video.bFrames;
    if (std::string(codec->name) == "libx264") {
        // With scene cut detection off, key frames keep to the gop spacing (for gop 10: 0, 10, 20)
        // even where the level jumps, as from 232 at frame 53 to 20 at frame 54.
        const std::string params = "keyint=" + std::to_string(video.gop) +
                                   ":min-keyint=" + std::to_string(video.gop) +
                                   ":scenecut=0:bframes=" + std::to_string(video.bFrames) +
                                   ":qp=12";
        av_opt_set(cc->priv_data, "preset", "fast", 0);
        av_opt_set(cc->priv_data, "x264-params", params.c_str(), 0);
    } else {
        // Fine, fixed quantiser: flat levels survive to within a step.
        cc->flags |= AV_CODEC_FLAG_QSCALE;
        cc->global_quality = FF_QP2LAMBDA * 2;
        // libtheora reads it as a quality from 0 to 10, and at 2 codes most of the
        // small steps between frames as "unchanged" packets, which the demuxer drops.
        if (std::string(codec->name) == "libtheora") cc->global_quality = FF_QP2LAMBDA * 10;
    }
    // Formats with this flag keep the codec setup in the stream description, not in the packets.
    // It has to be set before avcodec_open2, which then fills the extradata that is copied to the
    // stream below.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(cc, codec, nullptr) < 0) return std::string("cannot open ") + codec->name;
    if (avcodec_parameters_from_context(out.stream->codecpar, cc) < 0) return "parameters";
    // Only a hint: avformat_write_header may choose another time base, which is why packets are
    // rescaled before they are written.
    out.stream->time_base = cc->time_base;

    out.frame = makeFrame(video.format, video.width, video.height);
    out.pattern = makeFrame(AV_PIX_FMT_YUV444P, video.width, video.height);
    if (!out.frame || !out.pattern) return "frame";
    out.frame->color_range = cc->color_range;
    // Set option by option because sws_getContext has no parameters for the ranges. Both sides
    // have the same size, so only chroma is resampled, and SWS_POINT picks single samples instead
    // of blending across the edge at half height.
    SwsContext* s = sws_alloc_context();
    out.toTarget.reset(s);
    av_opt_set_int(s, "srcw", video.width, 0);
    av_opt_set_int(s, "srch", video.height, 0);
    av_opt_set_int(s, "src_format", AV_PIX_FMT_YUV444P, 0);
    av_opt_set_int(s, "src_range", 0, 0);
    av_opt_set_int(s, "dstw", video.width, 0);
    av_opt_set_int(s, "dsth", video.height, 0);
    av_opt_set_int(s, "dst_format", plainFormat(video.format), 0);
    av_opt_set_int(s, "dst_range", video.fullRange ? 1 : 0, 0);
    av_opt_set_int(s, "sws_flags", SWS_POINT, 0);
    if (sws_init_context(s, nullptr, nullptr) < 0) return "converter";
    return "";
}

// Stereo AAC from planar float, one plane per channel, which is the layout sendAudioFrame fills.
// out.video stays null and so marks the stream as sound.
std::string openAudio(AVFormatContext* oc, FixtureStream& out) {
    const AVCodec* codec = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (codec == nullptr) return "no AAC encoder";
    out.encoder.reset(avcodec_alloc_context3(codec));
    AVCodecContext* cc = out.encoder.get();
    cc->sample_rate = kAudioRate;
    cc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    cc->bit_rate = 64000;
    av_channel_layout_default(&cc->ch_layout, 2);
    cc->time_base = AVRational{1, kAudioRate};
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) cc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (avcodec_open2(cc, codec, nullptr) < 0) return "cannot open aac";
    if (avcodec_parameters_from_context(out.stream->codecpar, cc) < 0) return "parameters";
    out.stream->time_base = cc->time_base;
    out.frame.reset(av_frame_alloc());
    out.frame->format = cc->sample_fmt;
    // The encoder sets frame_size when it is opened, and expects that many samples in each frame
    // before the last, so the frame is built after avcodec_open2.
    out.frame->nb_samples = cc->frame_size;
    out.frame->sample_rate = kAudioRate;
    av_channel_layout_copy(&out.frame->ch_layout, &cc->ch_layout);
    if (av_frame_get_buffer(out.frame.get(), 0) < 0) return "audio frame";
    return "";
}

// Sends frame (null: flush) and writes every packet that comes out.
void encodeAndWrite(AVFormatContext* oc, FixtureStream& s, const AVFrame* frame, AVPacket* pkt) {
    if (avcodec_send_frame(s.encoder.get(), frame) < 0) return;
    // Empties the encoder so that it can accept the next frame. With B-frames or lookahead the
    // first frames may yield no packet and the flush several.
    while (avcodec_receive_packet(s.encoder.get(), pkt) == 0) {
        // The pts is still a frame number here, so it can be compared with forcedSeekPoints. Only
        // the packet's flag changes; the picture stays coded as it was.
        if (s.video != nullptr &&
            std::count(s.video->forcedSeekPoints.begin(), s.video->forcedSeekPoints.end(), pkt->pts) > 0) {
            pkt->flags |= AV_PKT_FLAG_KEY;
        }
        // Muxers with edit lists would otherwise cut the last picture off.
        if (s.video != nullptr && pkt->duration == 0) pkt->duration = 1;
        pkt->stream_index = s.stream->index;
        // Comes after the steps above, which count in encoder ticks. At 10 fps with a stream time
        // base of 1/10240, frame 3 goes from 3 to 3072.
        av_packet_rescale_ts(pkt, s.encoder->time_base, s.stream->time_base);
        // Takes over the packet's data and may hold it back until the other streams catch up, so
        // that packets are written in dts order.
        av_interleaved_write_frame(oc, pkt);
        av_packet_unref(pkt);
    }
}

// s.next is both the level drawn and the pts, which ties each decoded picture to its number.
void sendVideoFrame(AVFormatContext* oc, FixtureStream& s, AVPacket* pkt) {
    drawPattern(s.pattern.get(), *s.video, static_cast<int>(s.next));
    // The encoder may still hold the buffers of the picture before; this gives the frame its own
    // before they are overwritten. The pattern frame is never sent, so it needs no such step.
    av_frame_make_writable(s.frame.get());
    sws_scale(s.toTarget.get(), s.pattern->data, s.pattern->linesize, 0, s.video->height,
              s.frame->data, s.frame->linesize);
    s.frame->pts = s.next++;
    encodeAndWrite(oc, s, s.frame.get(), pkt);
}

// One encoder frame of a 440 Hz tone, the same in both channels. The sine is taken at s.next + i,
// the position in the whole stream, so the phase runs on across frames without a jump.
void sendAudioFrame(AVFormatContext* oc, FixtureStream& s, AVPacket* pkt) {
    av_frame_make_writable(s.frame.get());
    for (int c = 0; c < 2; ++c) {
        auto* samples = reinterpret_cast<float*>(s.frame->data[c]);
        for (int i = 0; i < s.frame->nb_samples; ++i) {
            samples[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 440.0 * (s.next + i) / kAudioRate));
        }
    }
    // In a time base of 1/44100 the pts is the number of samples sent before this frame.
    s.frame->pts = s.next;
    s.next += s.frame->nb_samples;
    encodeAndWrite(oc, s, s.frame.get(), pkt);
}

// Only for 8-bit layouts with a luma plane first, which is what the seek fixtures use.
double mainLuma(const AVFrame* f) {
    double sum = 0;
    int count = 0;
    // The window stays clear of a bar on the left and of the edges: for 192x144 it covers columns
    // 72 to 179 and rows 18 to 125, while the bar ends at column 47.
    for (int y = f->height / 8; y < f->height - f->height / 8; ++y) {
        for (int x = f->width / 4 + f->width / 8; x < f->width - f->width / 16; ++x) {
            sum += f->data[0][static_cast<ptrdiff_t>(y) * f->linesize[0] + x];
            ++count;
        }
    }
    return count > 0 ? sum / count : 0;
}

}  // namespace

// Steps of 4 from 20 to 232, inside limited range and above the bar's 16. Frame 54 starts again at
// 20.
int fixtureLuma(int frame) { return 20 + 4 * (frame % 54); }

// Goes back to limited range, then inverts 20 + 4n, with rounding that absorbs errors below 2
// levels. Frame 10 has level 60, about 51.2 at full range; that returns to 60, and (60 - 20) / 4
// is 10. Frames from 54 on come back modulo 54, and the bar gives -1.
int fixtureFrameFromFullRange(double luma) {
    const double limited = 16.0 + luma * 219.0 / 255.0;
    return static_cast<int>(std::lround((limited - 20.0) / 4.0));
}

// Maps 16 to 0 and 235 to 255, without clamping.
double toFullRangeLuma(double limited) { return (limited - 16.0) * 255.0 / 219.0; }
// Chroma spans 224 steps around 128, which stays put: 96 becomes about 91.6 and 160 about 164.4.
double toFullRangeChroma(double limited) { return (limited - 128.0) * 255.0 / 224.0 + 128.0; }

std::string writeFixture(const std::string& path, const FixtureRecipe& recipe) {
    AVFormatContext* raw = nullptr;
    if (avformat_alloc_output_context2(&raw, nullptr, recipe.container.c_str(), path.c_str()) < 0) {
        return "no muxer " + recipe.container;
    }
    Output oc(raw);
    // Sized once, because audio and the references below point into the vector and would dangle if
    // it grew.
    std::vector<FixtureStream> streams(recipe.video.size() + (recipe.audio != FixtureAudio::None ? 1 : 0));
    size_t next = 0;
    FixtureStream* audio = nullptr;
    // Streams are numbered in the order they are added, so a call before or after the video loop
    // makes the sound the first or the last stream.
    auto addAudio = [&]() -> std::string {
        audio = &streams[next++];
        audio->stream = avformat_new_stream(oc.get(), nullptr);
        return audio->stream == nullptr ? "stream" : openAudio(oc.get(), *audio);
    };
    if (recipe.audio == FixtureAudio::First) {
        if (auto error = addAudio(); !error.empty()) return error;
    }
    for (const auto& video : recipe.video) {
        FixtureStream& s = streams[next++];
        s.stream = avformat_new_stream(oc.get(), nullptr);
        if (s.stream == nullptr) return "stream";
        if (auto error = openVideo(oc.get(), recipe, video, s); !error.empty()) return error;
    }
    if (recipe.audio == FixtureAudio::Last) {
        if (auto error = addAudio(); !error.empty()) return error;
    }
    if (avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) return "cannot create " + path;
    if (avformat_write_header(oc.get(), nullptr) < 0) return "header";

    Packet pkt(av_packet_alloc());
    for (int n = 0; n < recipe.frames; ++n) {
        for (auto& s : streams) {
            if (s.video == nullptr) continue;
            if (recipe.unchangedFrom < 0 || n < recipe.unchangedFrom) {
                sendVideoFrame(oc.get(), s, pkt.get());
                continue;
            }
            // Flushes the encoder once, so that the packets it still holds go out before the empty
            // ones with later timestamps.
            if (n == recipe.unchangedFrom) encodeAndWrite(oc.get(), s, nullptr, pkt.get());
            if (av_new_packet(pkt.get(), 0) < 0) return "packet";
            // Stamped in encoder ticks, as a real packet would be, then rescaled the same way.
            pkt->pts = pkt->dts = n;
            pkt->duration = 1;
            pkt->stream_index = s.stream->index;
            av_packet_rescale_ts(pkt.get(), s.encoder->time_base, s.stream->time_base);
            if (av_interleaved_write_frame(oc.get(), pkt.get()) < 0) return "unchanged picture";
        }
        // Audio keeps pace with the pictures so the muxer interleaves them.
        const int64_t audioDue = static_cast<int64_t>(n + 1) * kAudioRate / recipe.fps;
        while (audio != nullptr && audio->next < audioDue) sendAudioFrame(oc.get(), *audio, pkt.get());
    }
    // Sound is flushed here in every case, video only if the loop above has not done it. With 50
    // frames and unchangedFrom 50 the loop never reaches that point, so the flush falls here.
    for (auto& s : streams)
        if (s.video == nullptr || recipe.unchangedFrom < 0 || recipe.frames <= recipe.unchangedFrom)
            encodeAndWrite(oc.get(), s, nullptr, pkt.get());
    if (av_write_trailer(oc.get()) < 0) return "trailer";
    return "";
}

std::vector<SeekedPicture> picturesAfterSeek(const std::string& path, int seconds,
                                             int maxPictures) {
    std::vector<SeekedPicture> pictures;
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return pictures;
    Input input(raw);
    if (avformat_find_stream_info(raw, nullptr) < 0) return pictures;
    int index = -1;
    for (unsigned i = 0; i < raw->nb_streams && index < 0; ++i) {
        if (raw->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) index = static_cast<int>(i);
    }
    if (index < 0) return pictures;
    const AVCodec* codec = avcodec_find_decoder(raw->streams[index]->codecpar->codec_id);
    Codec cc(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(cc.get(), raw->streams[index]->codecpar);
    if (avcodec_open2(cc.get(), codec, nullptr) < 0) return pictures;
    // Stream -1 makes the target count in microseconds, so 3 seconds is 3000000. The 64-bit
    // operand matters from 2148 seconds on, where an int would overflow.
    if (av_seek_frame(raw, -1, int64_t{seconds} * 1000000, AVSEEK_FLAG_BACKWARD) < 0) return pictures;
    Frame frame(av_frame_alloc());
    Packet pkt(av_packet_alloc());
    // The size is tested first, so a full list takes no further frame out of the decoder.
    auto collect = [&](bool fromDrain) {
        while (static_cast<int>(pictures.size()) < maxPictures &&
               avcodec_receive_frame(cc.get(), frame.get()) == 0) {
            pictures.push_back({frame->pict_type, fromDrain, mainLuma(frame.get())});
            av_frame_unref(frame.get());
        }
    };
    while (static_cast<int>(pictures.size()) < maxPictures && av_read_frame(raw, pkt.get()) >= 0) {
        if (pkt->stream_index == index) {
            avcodec_send_packet(cc.get(), pkt.get());
            collect(false);
        }
        av_packet_unref(pkt.get());
    }
    // A null packet starts draining: pictures held back for reordering come out now and are marked
    // as such.
    avcodec_send_packet(cc.get(), nullptr);
    collect(true);
    return pictures;
}

AVStream* addStereoPcmStream(AVFormatContext* file, int sampleRate) {
    AVStream* audio = avformat_new_stream(file, nullptr);
    if (audio == nullptr) return nullptr;
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
    audio->codecpar->format = AV_SAMPLE_FMT_S16;
    audio->codecpar->sample_rate = sampleRate;
    audio->codecpar->ch_layout = AV_CHANNEL_LAYOUT_STEREO;
    audio->codecpar->bits_per_coded_sample = 16;
    // Two channels of 2 bytes each. No encoder is involved, so the fields an encoder would supply
    // are set by hand.
    audio->codecpar->block_align = 4;
    audio->time_base = {1, sampleRate};
    return audio;
}

}  // namespace testing_support
