// Owning pointers for FFmpeg objects. Nothing else in the library calls a
// *_free function by hand.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace mp4w {

struct CodecContextDeleter {
    void operator()(AVCodecContext* p) const { avcodec_free_context(&p); }
};
struct CodecParametersDeleter {
    void operator()(AVCodecParameters* p) const { avcodec_parameters_free(&p); }
};
struct FrameDeleter {
    void operator()(AVFrame* p) const { av_frame_free(&p); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct ScalerDeleter {
    void operator()(SwsContext* p) const { sws_freeContext(p); }
};
struct ResamplerDeleter {
    void operator()(SwrContext* p) const { swr_free(&p); }
};
struct AudioFifoDeleter {
    void operator()(AVAudioFifo* p) const { av_audio_fifo_free(p); }
};
// An input (demuxer) context; closing it also frees it.
struct InputContextDeleter {
    void operator()(AVFormatContext* p) const { avformat_close_input(&p); }
};
// A muxing context (FFmpeg's output format context) whose byte stream is already closed
// or was never opened. "Output context" in this library means the handle only.
struct MuxingContextDeleter {
    void operator()(AVFormatContext* p) const { avformat_free_context(p); }
};
// Options handed to FFmpeg by AVDictionary**: release() before the call, reset() after,
// because the call replaces the dictionary with the entries it did not use.
struct DictionaryDeleter {
    void operator()(AVDictionary* p) const { av_dict_free(&p); }
};
struct BufferPoolDeleter {
    void operator()(AVBufferPool* p) const { av_buffer_pool_uninit(&p); }
};
// A byte stream that this code opened itself (not a muxer's pb).
struct IoContextDeleter {
    void operator()(AVIOContext* p) const { avio_closep(&p); }
};
// A byte stream on callbacks of this library's own (avio_alloc_context), with its buffer.
struct CallbackIoContextDeleter {
    void operator()(AVIOContext* p) const {
        av_freep(&p->buffer);
        avio_context_free(&p);
    }
};
// A block from av_malloc.
struct AvMemDeleter {
    void operator()(void* p) const { av_free(p); }
};

using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerDeleter>;
using AudioFifoPtr = std::unique_ptr<AVAudioFifo, AudioFifoDeleter>;
using InputContextPtr = std::unique_ptr<AVFormatContext, InputContextDeleter>;
using MuxingContextPtr = std::unique_ptr<AVFormatContext, MuxingContextDeleter>;
using IoContextPtr = std::unique_ptr<AVIOContext, IoContextDeleter>;
using CallbackIoContextPtr = std::unique_ptr<AVIOContext, CallbackIoContextDeleter>;
using DictionaryPtr = std::unique_ptr<AVDictionary, DictionaryDeleter>;
// The pool lives on until the last buffer taken from it is released.
using BufferPoolPtr = std::unique_ptr<AVBufferPool, BufferPoolDeleter>;
template <typename T>
using AvMemPtr = std::unique_ptr<T, AvMemDeleter>;

// Planes of a picture from av_image_alloc: one block, freed through data[0].
struct OwnedPicture {
    uint8_t* data[4] = {nullptr, nullptr, nullptr, nullptr};
    int linesize[4] = {0, 0, 0, 0};

    OwnedPicture() = default;
    OwnedPicture(const OwnedPicture&) = delete;
    OwnedPicture& operator=(const OwnedPicture&) = delete;
    OwnedPicture(OwnedPicture&& other) noexcept { take(other); }
    OwnedPicture& operator=(OwnedPicture&& other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~OwnedPicture() { release(); }

    // Returns FFmpeg's result: negative on failure.
    int allocate(int width, int height, AVPixelFormat format) {
        release();
        int result = av_image_alloc(data, linesize, width, height, format, 32);
        if (result < 0) {
            for (int i = 0; i < 4; ++i) { data[i] = nullptr; linesize[i] = 0; }
        }
        return result;
    }
    void release() { av_freep(&data[0]); }
    bool empty() const { return data[0] == nullptr; }

private:
    void take(OwnedPicture& other) {
        for (int i = 0; i < 4; ++i) {
            data[i] = other.data[i];
            linesize[i] = other.linesize[i];
            other.data[i] = nullptr;
            other.linesize[i] = 0;
        }
    }
};

}  // namespace mp4w
