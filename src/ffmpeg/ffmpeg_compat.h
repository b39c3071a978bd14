// FFmpeg's moved fields and calls, asked the way the FFmpeg at hand offers them: frame
// flags, stream side data and what an encoder accepts, which newer releases keep in other
// places, deprecating the old fields and calls. The one place that tests FFmpeg's version.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

// Frame flags replace key_frame, interlaced_frame and top_field_first.
#define MP4W_FRAME_FLAGS (LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(58, 7, 100))
// Stream side data lives in the codec parameters.
#define MP4W_CODECPAR_SIDE_DATA (LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 30, 100))
// AVFrame::duration replaces pkt_duration.
#define MP4W_FRAME_DURATION (LIBAVUTIL_VERSION_INT >= AV_VERSION_INT(57, 30, 100))

namespace mp4w {

inline bool isKeyFrame(const AVFrame& frame) {
#if MP4W_FRAME_FLAGS
    return (frame.flags & AV_FRAME_FLAG_KEY) != 0;
#else
    return frame.key_frame != 0;
#endif
}

inline bool isInterlacedFrame(const AVFrame& frame) {
#if MP4W_FRAME_FLAGS
    return (frame.flags & AV_FRAME_FLAG_INTERLACED) != 0;
#else
    return frame.interlaced_frame != 0;
#endif
}

inline bool isTopFieldFirst(const AVFrame& frame) {
#if MP4W_FRAME_FLAGS
    return (frame.flags & AV_FRAME_FLAG_TOP_FIELD_FIRST) != 0;
#else
    return frame.top_field_first != 0;
#endif
}

inline void setInterlacing(AVFrame& frame, bool interlaced, bool topFieldFirst) {
#if MP4W_FRAME_FLAGS
    frame.flags &= ~(AV_FRAME_FLAG_INTERLACED | AV_FRAME_FLAG_TOP_FIELD_FIRST);
    if (interlaced) frame.flags |= AV_FRAME_FLAG_INTERLACED;
    if (topFieldFirst) frame.flags |= AV_FRAME_FLAG_TOP_FIELD_FIRST;
#else
    frame.interlaced_frame = interlaced ? 1 : 0;
    frame.top_field_first = topFieldFirst ? 1 : 0;
#endif
}

// How long the frame is shown, in the stream's time base (0 when unknown).
inline int64_t frameDuration(const AVFrame& frame) {
#if MP4W_FRAME_DURATION
    return frame.duration;
#else
    return frame.pkt_duration;
#endif
}

inline void setFrameDuration(AVFrame& frame, int64_t duration) {
#if MP4W_FRAME_DURATION
    frame.duration = duration;
#else
    frame.pkt_duration = duration;
#endif
}

// The stream's side data of this type, or nullptr; `size` gets its length.
inline const uint8_t* streamSideData(const AVStream& stream, AVPacketSideDataType type, size_t* size) {
    *size = 0;
#if MP4W_CODECPAR_SIDE_DATA
    if (stream.codecpar == nullptr) return nullptr;
    const AVPacketSideData* entry =
        av_packet_side_data_get(stream.codecpar->coded_side_data, stream.codecpar->nb_coded_side_data, type);
    if (entry == nullptr) return nullptr;
    *size = entry->size;
    return entry->data;
#else
    return av_stream_get_side_data(&stream, type, size);
#endif
}

// New zeroed side data of `size` bytes on a stream being written, or nullptr when out of
// memory. Set the stream's codec parameters first: copying them in wipes it.
inline uint8_t* newStreamSideData(AVStream& stream, AVPacketSideDataType type, size_t size) {
#if MP4W_CODECPAR_SIDE_DATA
    AVPacketSideData* entry = av_packet_side_data_new(&stream.codecpar->coded_side_data,
                                                      &stream.codecpar->nb_coded_side_data, type, size, 0);
    return entry != nullptr ? entry->data : nullptr;
#else
    return av_stream_new_side_data(&stream, type, size);
#endif
}

// The picture rate the stream's own headers declare, {0, 1} when unknown (older FFmpeg
// keeps it only in its guesses on the stream).
inline AVRational declaredFrameRate(const AVCodecParameters& parameters) {
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 11, 100)
    return parameters.framerate;
#else
    (void)parameters;
    return AVRational{0, 1};
#endif
}

// A small mark on a packet that the decoder hands on to the pictures it yields, where
// this FFmpeg can; packetMark gives 0 otherwise. Older releases mark every picture a key
// picture unless its decoder says otherwise; newer ones leave that to the decoder, and
// some decoders never say.
inline void enablePacketMarks(AVCodecContext& decoder) {
#ifdef AV_CODEC_FLAG_COPY_OPAQUE
    decoder.flags |= AV_CODEC_FLAG_COPY_OPAQUE;
#else
    (void)decoder;
#endif
}

inline void markPacket(AVPacket& packet, intptr_t mark) {
#ifdef AV_CODEC_FLAG_COPY_OPAQUE
    packet.opaque = reinterpret_cast<void*>(mark);
#else
    (void)packet;
    (void)mark;
#endif
}

inline intptr_t packetMark(const AVFrame& picture) {
#ifdef AV_CODEC_FLAG_COPY_OPAQUE
    return reinterpret_cast<intptr_t>(picture.opaque);
#else
    (void)picture;
    return 0;
#endif
}

// The encoder's preferred sample format, or `fallback` when it names none.
inline AVSampleFormat preferredSampleFormat(const AVCodec* codec, AVSampleFormat fallback) {
    if (codec == nullptr) return fallback;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
    const void* formats = nullptr;
    int count = 0;
    if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_SAMPLE_FORMAT, 0, &formats,
                                     &count) < 0 ||
        formats == nullptr || count <= 0)
        return fallback;
    return static_cast<const AVSampleFormat*>(formats)[0];
#else
    return codec->sample_fmts != nullptr ? codec->sample_fmts[0] : fallback;
#endif
}

// The sample rates the encoder names, in its order; empty when it names none.
inline std::vector<int> supportedSampleRates(const AVCodec* codec) {
    std::vector<int> rates;
    if (codec == nullptr) return rates;
    const int* list = nullptr;
    int count = -1;  // the old list ends with a 0 instead
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(61, 13, 100)
    const void* config = nullptr;
    if (avcodec_get_supported_config(nullptr, codec, AV_CODEC_CONFIG_SAMPLE_RATE, 0, &config, &count) < 0)
        return rates;
    list = static_cast<const int*>(config);
#else
    list = codec->supported_samplerates;
#endif
    for (int i = 0; list != nullptr && (count < 0 ? list[i] != 0 : i < count); ++i) rates.push_back(list[i]);
    return rates;
}

}  // namespace mp4w
