/*
 * Sets up a pool of equally sized buffers once, then wraps one in a new AVFrame for each get()
 * call. An init call works out the buffer size and keeps the picture or sound parameters, which
 * get() later stamps on every frame. Until an init call has made a pool, get() returns null.
 */
#include "common/frame_pool.h"

#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>

namespace mp4w {
namespace {
constexpr int kAlign = 32;
}

FramePool& FramePool::operator=(FramePool&& other) noexcept {
    pool_ = std::move(other.pool_);
    picture_ = other.picture_;
    width_ = other.width_;
    height_ = other.height_;
    nbSamples_ = other.nbSamples_;
    sampleRate_ = other.sampleRate_;
    format_ = other.format_;
    av_channel_layout_uninit(&layout_);
    layout_ = other.layout_;  // takes over what the layout owns
    // Emptied so that the other pool's destructor does not free a channel map this one now owns.
    other.layout_ = AVChannelLayout{};
    return *this;
}

int FramePool::initPictures(int width, int height, AVPixelFormat format) {
    const int size = av_image_get_buffer_size(format, width, height, kAlign);
    // A size of zero becomes an error, since returning it would read as success.
    if (size <= 0) return size < 0 ? size : AVERROR(EINVAL);
    // The spare kAlign bytes leave room for get() to move the first plane up to an aligned
    // address.
    pool_.reset(av_buffer_pool_init(static_cast<size_t>(size) + kAlign, av_buffer_alloc));
    picture_ = true;
    width_ = width;
    height_ = height;
    format_ = format;
    return pool_ ? 0 : AVERROR(ENOMEM);
}

int FramePool::initSound(AVSampleFormat format, const AVChannelLayout& layout, int sampleRate,
                         int nbSamples) {
    const int size = av_samples_get_buffer_size(nullptr, layout.nb_channels, nbSamples, format, 0);
    if (size < 0) return size;
    // Planar sound needs one pointer per channel, and get() has only the frame's fixed data array
    // for them.
    if (size == 0 || layout.nb_channels > AV_NUM_DATA_POINTERS) return AVERROR(EINVAL);
    if (const int copied = av_channel_layout_copy(&layout_, &layout); copied < 0) return copied;
    pool_.reset(av_buffer_pool_init(static_cast<size_t>(size), av_buffer_alloc));
    picture_ = false;
    nbSamples_ = nbSamples;
    sampleRate_ = sampleRate;
    format_ = format;
    return pool_ ? 0 : AVERROR(ENOMEM);
}

FramePtr FramePool::get() {
    if (!pool_) return nullptr;
    FramePtr frame(av_frame_alloc());
    if (!frame) return nullptr;
    frame->buf[0] = av_buffer_pool_get(pool_.get());
    if (frame->buf[0] == nullptr) return nullptr;
    frame->format = format_;
    if (picture_) {
        frame->width = width_;
        frame->height = height_;
        // Aligned like av_frame_get_buffer's planes, so SIMD scalers may write whole blocks.
        uint8_t* base = frame->buf[0]->data;
        // An address 8 past a multiple of 32 moves up 24; the outer remainder turns 32 into 0 when
        // it is already aligned.
        base += (kAlign - reinterpret_cast<uintptr_t>(base) % kAlign) % kAlign;
        if (av_image_fill_arrays(frame->data, frame->linesize, base,
                                 static_cast<AVPixelFormat>(format_), width_, height_,
                                 kAlign) < 0) {
            return nullptr;
        }
    } else {
        frame->nb_samples = nbSamples_;
        frame->sample_rate = sampleRate_;
        // Alignment 0 matches the size computed in initSound, so the planes fit the buffer.
        if (av_channel_layout_copy(&frame->ch_layout, &layout_) < 0 ||
            av_samples_fill_arrays(frame->data, frame->linesize, frame->buf[0]->data,
                                   layout_.nb_channels, nbSamples_,
                                   static_cast<AVSampleFormat>(format_), 0) < 0) {
            return nullptr;
        }
    }
    frame->extended_data = frame->data;
    return frame;
}

}  // namespace mp4w
