/*
 * Opens a file with libavformat, lists its streams and packets, and decodes its pictures or sound
 * into plain vectors that outlive the FFmpeg objects. The three readers each open the file anew
 * through openInput and share no state. The two that decode pick the best stream of their type,
 * pass its packets through decodePacket, and can end with a null packet so that frames the decoder
 * holds back are not lost. A file that cannot be opened gives an empty result, not an error.
 */
#include "support/media_reader.h"

#include "ffmpeg/av_ptr.h"

#include <algorithm>
#include <memory>

extern "C" {
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswresample/swresample.h>
}

namespace testing_support {
namespace {

using Input = mp4w::InputContextPtr;
using Codec = mp4w::CodecContextPtr;
using Frame = mp4w::FramePtr;
using Packet = mp4w::PacketPtr;

// containerExtradata receives, per stream, what the container's own stream
// descriptions carry, before probing may extract more from the packets.
Input openInput(const std::string& path, std::vector<int>* containerExtradata = nullptr) {
    AVFormatContext* raw = nullptr;
    // On failure the call frees the context itself, so raw gets its owner only after success.
    if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) return nullptr;
    Input input(raw);
    if (containerExtradata != nullptr) {
        for (unsigned i = 0; i < raw->nb_streams; ++i)
            containerExtradata->push_back(raw->streams[i]->codecpar->extradata_size);
    }
    if (avformat_find_stream_info(raw, nullptr) < 0) return nullptr;
    return input;
}

// AV_NOPTS_VALUE marks an unknown time and would otherwise turn into a huge negative number. As an
// example, 22050 ticks of 1/44100 are 0.5 seconds.
double seconds(int64_t value, AVRational timeBase) {
    return value == AV_NOPTS_VALUE ? 0.0 : static_cast<double>(value) * av_q2d(timeBase);
}

// Null when there is no decoder for the codec or it will not open. The result does not depend on
// the stream afterwards, since the parameters are copied.
Codec openDecoder(const AVStream* stream) {
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (decoder == nullptr) return nullptr;
    Codec cc(avcodec_alloc_context3(decoder));
    if (!cc || avcodec_parameters_to_context(cc.get(), stream->codecpar) < 0) return nullptr;
    // Gives the decoder the unit of the packet timestamps, which it needs to correct them when it
    // trims samples from the start of the sound.
    cc->pkt_timebase = stream->time_base;
    if (avcodec_open2(cc.get(), decoder, nullptr) < 0) return nullptr;
    return cc;
}

// Sends pkt (null: drain) and hands every decoded frame to onFrame; false stops.
template <typename OnFrame>
bool decodePacket(AVCodecContext* cc, const AVPacket* pkt, AVFrame* frame, OnFrame&& onFrame) {
    // A packet the decoder rejects is skipped and reading goes on. For the null packet an error is
    // passed over, and the loop below takes whatever is left.
    if (avcodec_send_packet(cc, pkt) < 0 && pkt != nullptr) return true;
    // One packet may give no frame or several; taking them all makes room for the next packet.
    while (avcodec_receive_frame(cc, frame) == 0) {
        const bool more = onFrame(frame);
        av_frame_unref(frame);
        if (!more) return false;
    }
    return true;
}

}  // namespace

std::vector<PacketInfo> MediaInfo::packetsOf(int streamIndex) const {
    std::vector<PacketInfo> result;
    for (const auto& p : packets) {
        if (p.streamIndex == streamIndex) result.push_back(p);
    }
    return result;
}

// The lowest index of that type, or -1 when there is none. streams is in container order, so the
// index can be passed to packetsOf.
int MediaInfo::firstStreamOf(AVMediaType type) const {
    for (size_t i = 0; i < streams.size(); ++i) {
        if (streams[i].type == type) return static_cast<int>(i);
    }
    return -1;
}

// Walks through the whole file without decoding. When it cannot be opened or probed, opened stays
// false and the other fields keep their defaults.
MediaInfo readMedia(const std::string& path) {
    MediaInfo info;
    std::vector<int> extradata;
    Input input = openInput(path, &extradata);
    if (!input) return info;
    info.opened = true;
    info.formatName = input->iformat->name;
    if (const AVDictionaryEntry* t = av_dict_get(input->metadata, "title", nullptr, 0)) {
        info.title = t->value;
    }
    // The container's duration is in microseconds, while the stream times below count in each
    // stream's own time base.
    if (input->duration != AV_NOPTS_VALUE) info.durationSeconds = input->duration / 1e6;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        StreamInfo s;
        s.type = st->codecpar->codec_type;
        s.codecId = st->codecpar->codec_id;
        s.profile = st->codecpar->profile;
        s.width = st->codecpar->width;
        s.height = st->codecpar->height;
        s.sampleRate = st->codecpar->sample_rate;
        s.channels = st->codecpar->ch_layout.nb_channels;
        s.timeBase = st->time_base;
        // A stream that turns up only during probing has no entry in extradata, so it reports 0.
        s.extradataSize = i < extradata.size() ? extradata[i] : 0;
        s.startSeconds = seconds(st->start_time, st->time_base);
        s.durationSeconds = seconds(st->duration, st->time_base);
        info.streams.push_back(s);
    }
    Packet pkt(av_packet_alloc());
    while (av_read_frame(input.get(), pkt.get()) >= 0) {
        PacketInfo p;
        p.streamIndex = pkt->stream_index;
        p.pts = pkt->pts;
        p.dts = pkt->dts;
        p.duration = pkt->duration;
        p.key = (pkt->flags & AV_PKT_FLAG_KEY) != 0;
        p.size = pkt->size;
        info.packets.push_back(p);
        av_packet_unref(pkt.get());
    }
    return info;
}

std::vector<Picture> decodeVideo(const std::string& path, int maxPictures) {
    std::vector<Picture> pictures;
    Input input = openInput(path);
    if (!input) return pictures;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return pictures;
    Codec cc = openDecoder(input->streams[index]);
    if (!cc) return pictures;
    Frame frame(av_frame_alloc());
    Packet pkt(av_packet_alloc());
    // Copies a frame out, since decodePacket unreferences it afterwards. The result turns false
    // once maxPictures is reached, which ends both decoding and reading; a negative limit never
    // does.
    auto take = [&](AVFrame* f) {
        Picture p;
        p.width = f->width;
        p.height = f->height;
        p.format = static_cast<AVPixelFormat>(f->format);
        p.colorRange = f->color_range;
        p.pictType = f->pict_type;
        // Falls back on the packet's dts when the frame has no usable pts.
        p.pts = f->best_effort_timestamp;
        p.sampleAspect = av_guess_sample_aspect_ratio(input.get(), input->streams[index], f);
        const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(p.format);
        // Stops at the first plane the format lacks, so grey pictures leave the chroma planes
        // empty. One byte is copied per sample, which fits 8-bit planar layouts.
        for (int plane = 0; plane < 3 && desc != nullptr && f->data[plane] != nullptr; ++plane) {
            // The shift rounds up, so an odd size keeps its last chroma sample: width 177 in 4:2:0
            // gives 89.
            const int w = plane == 0 ? f->width : AV_CEIL_RSHIFT(f->width, desc->log2_chroma_w);
            const int h = plane == 0 ? f->height : AV_CEIL_RSHIFT(f->height, desc->log2_chroma_h);
            p.planeWidth[plane] = w;
            p.planeHeight[plane] = h;
            p.planes[plane].resize(static_cast<size_t>(w) * h);
            for (int y = 0; y < h; ++y) {
                // Drops the padding: rows lie linesize apart in the frame but w apart in the copy,
                // which is what Picture::at reckons with.
                std::copy_n(f->data[plane] + static_cast<ptrdiff_t>(y) * f->linesize[plane], w,
                            p.planes[plane].begin() + static_cast<ptrdiff_t>(y) * w);
            }
        }
        pictures.push_back(std::move(p));
        return maxPictures < 0 || static_cast<int>(pictures.size()) < maxPictures;
    };
    bool more = true;
    while (more && av_read_frame(input.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == index) more = decodePacket(cc.get(), pkt.get(), frame.get(), take);
        av_packet_unref(pkt.get());
    }
    // Skipped once the limit is reached, as draining could add pictures beyond it.
    if (more) decodePacket(cc.get(), nullptr, frame.get(), take);
    return pictures;
}

DecodedAudio decodeAudio(const std::string& path) {
    DecodedAudio audio;
    Input input = openInput(path);
    if (!input) return audio;
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) return audio;
    Codec cc = openDecoder(input->streams[index]);
    if (!cc) return audio;
    audio.sampleRate = cc->sample_rate;
    audio.channels = cc->ch_layout.nb_channels;
    Frame frame(av_frame_alloc());
    Packet pkt(av_packet_alloc());
    // Turns each sample into an interleaved float, whatever format the decoder delivers.
    auto take = [&](AVFrame* f) {
        const int channels = f->ch_layout.nb_channels;
        const auto format = static_cast<AVSampleFormat>(f->format);
        const bool planar = av_sample_fmt_is_planar(format);
        for (int i = 0; i < f->nb_samples; ++i) {
            for (int c = 0; c < channels; ++c) {
                // Planar formats have a plane per channel; packed ones have a single plane where
                // the channels take turns. In packed stereo, sample 5 of channel 1 is at index 11.
                const int plane = planar ? c : 0;
                const int at = planar ? i : i * channels + c;
                float v = 0;
                // Folds the planar and packed variants of a type into one case. Integers are
                // divided by full scale, so -32768 becomes -1.0. A type not listed gives zeros,
                // which keeps the sample count right.
                switch (av_get_packed_sample_fmt(format)) {
                    case AV_SAMPLE_FMT_FLT: v = reinterpret_cast<const float*>(f->extended_data[plane])[at]; break;
                    case AV_SAMPLE_FMT_S16: v = reinterpret_cast<const int16_t*>(f->extended_data[plane])[at] / 32768.0f; break;
                    case AV_SAMPLE_FMT_S32: v = reinterpret_cast<const int32_t*>(f->extended_data[plane])[at] / 2147483648.0f; break;
                    case AV_SAMPLE_FMT_DBL: v = static_cast<float>(reinterpret_cast<const double*>(f->extended_data[plane])[at]); break;
                    default: break;
                }
                audio.samples.push_back(v);
            }
        }
        return true;
    };
    while (av_read_frame(input.get(), pkt.get()) >= 0) {
        if (pkt->stream_index == index) decodePacket(cc.get(), pkt.get(), frame.get(), take);
        av_packet_unref(pkt.get());
    }
    decodePacket(cc.get(), nullptr, frame.get(), take);
    return audio;
}

}  // namespace testing_support
