// The planes the library is handed: the picture shown, scaled into the middle of
// black bands when the encode pads it, in rows aligned for SIMD code.
#pragma once

#include <string>

#include "common/ffmpeg_helpers.h"
#include "source/source.h"

namespace cli {

// One picture's planes in a canvas's layout, its bands black.
struct CanvasPlanes {
    AvBytesPtr planes[3];
};

class PictureCanvas {
public:
    // pictures: the size the filters give; scale 0x0: pictures are copied as they are.
    // Returns the size of the planes.
    PictureSize prepare(AVPixelFormat format, PictureSize pictures, PictureSize scale, const Bands& pad,
                        const std::string& path);
    // Puts one picture on the planes; throws CliError(Input) when it cannot be scaled.
    void draw(const AVFrame& frame) { draw(frame, own_); }
    PicturePlanes planes() const { return planesOf(own_); }

    // Further planes in the same layout, for pictures drawn ahead. One thread at a time
    // draws: the scaler is the canvas's own.
    CanvasPlanes makePlanes() const;
    void draw(const AVFrame& frame, CanvasPlanes& onto);
    PicturePlanes planesOf(const CanvasPlanes& planes) const;

private:
    bool hasSideBands() const;
    int chromaLine() const;
    int chromaRows(int rows) const;

    std::string path_;  // for the messages
    AVPixelFormat format_ = AV_PIX_FMT_YUV420P;
    PictureSize scale_;
    Bands pad_;
    PictureSize size_;
    int lineSize_ = 0;
    CanvasPlanes own_;
    ScalerPtr scaler_;
    FramePtr scaled_;  // with side bands: the picture between them, before it is copied there
};

}  // namespace cli
