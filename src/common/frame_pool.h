// Frames whose pixels or samples come from one pool of equal buffers: a frame handed to
// an encoder on another thread owns its buffer by reference, and the buffer goes back
// to the pool when the encoder and the frame have both let go of it, on any thread.
#pragma once

#include "ffmpeg/av_ptr.h"

namespace mp4w {

class FramePool {
public:
    FramePool() = default;
    ~FramePool() { av_channel_layout_uninit(&layout_); }
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;
    FramePool& operator=(FramePool&& other) noexcept;

    // Pictures of one size and layout: 0 or a negative error.
    [[nodiscard]] int initPictures(int width, int height, AVPixelFormat format);
    // Sound frames of up to nbSamples sample frames: 0 or a negative error.
    [[nodiscard]] int initSound(AVSampleFormat format, const AVChannelLayout& layout, int sampleRate,
                                int nbSamples);
    bool ready() const { return pool_ != nullptr; }

    // A frame with a buffer of its own from the pool; null when memory runs out.
    [[nodiscard]] FramePtr get();

private:
    BufferPoolPtr pool_;
    bool picture_ = false;
    int width_ = 0, height_ = 0, nbSamples_ = 0, sampleRate_ = 0, format_ = -1;
    AVChannelLayout layout_{};
};

}  // namespace mp4w
