// The decoded picture made the cover's: stretched to 160x120 and converted to full-range
// 4:2:0 in one step, from the layout the decoder actually produced (4:2:2, 4:4:4, packed,
// 10-bit...), then turned as the stream asks.
#pragma once

#include "cover/orientation.h"
#include "ffmpeg/av_ptr.h"

namespace mp4w::cover {

class CoverConverter {
public:
    explicit CoverConverter(Orientation orientation) : orientation_(orientation) {}
    // Sets up for the size and layout the stream announces, so an unusable one fails
    // before any decoding. 0 or the error.
    [[nodiscard]] int prepare(const AVCodecContext& decoder);
    // source, converted into target (the cover's size and layout). 0 or the error.
    [[nodiscard]] int convert(const AVFrame& source, AVFrame& target);

private:
    [[nodiscard]] int prepareFor(int width, int height, AVPixelFormat format, bool fullRange);
    int scaledWidth() const;
    int scaledHeight() const;

    Orientation orientation_;
    ScalerPtr scaler_;
    FramePtr unturned_;  // the stretched picture before its turn
    int width_ = 0;
    int height_ = 0;
    AVPixelFormat format_ = AV_PIX_FMT_NONE;
    bool fullRange_ = false;
};

}  // namespace mp4w::cover
