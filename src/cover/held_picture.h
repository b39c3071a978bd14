// A reference to a decoded picture that outlives the decoder's next output.
#pragma once

#include "ffmpeg/av_ptr.h"

namespace mp4w::cover {

class HeldPicture {
public:
    // 0 once picture is held; on failure nothing is.
    [[nodiscard]] int hold(const AVFrame& picture) {
        if (!frame_) frame_.reset(av_frame_alloc());
        if (!frame_) return AVERROR(ENOMEM);
        av_frame_unref(frame_.get());
        const int result = av_frame_ref(frame_.get(), &picture);
        held_ = result >= 0;
        return result;
    }
    void release() {
        if (frame_) av_frame_unref(frame_.get());
        held_ = false;
    }
    const AVFrame* get() const { return held_ ? frame_.get() : nullptr; }
    explicit operator bool() const { return held_; }

private:
    FramePtr frame_;
    bool held_ = false;
};

}  // namespace mp4w::cover
