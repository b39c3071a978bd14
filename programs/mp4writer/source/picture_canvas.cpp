/*
 * Lays out 8-bit YUV planes and fills them from decoded frames, either scaled between black bands
 * or copied unchanged. prepare has to come first: it settles the format, the bands and the row
 * length that makePlanes, draw and planesOf all compute from. Since every set from makePlanes has
 * that one layout, draw can fill the canvas's own planes or a set that a caller holds. Bands are
 * painted once, when the planes are made, and draw relies on never touching them again.
 */
#include "source/picture_canvas.h"

#include <algorithm>

extern "C" {
#include <libavutil/imgutils.h>
}

#include "common/cli_error.h"

namespace cli {

PictureSize PictureCanvas::prepare(AVPixelFormat format, PictureSize pictures, PictureSize scale, const Bands& pad,
                                   const std::string& path) {
    path_ = path;
    format_ = format;
    scale_ = scale;
    pad_ = pad;
    // Scaling to 1440x1080 with 240 left and right gives planes of 1920x1080. A scale width of 0
    // takes the incoming size and ignores the bands.
    size_ = scale.width > 0 ? PictureSize{scale.width + pad.left + pad.right, scale.height + pad.top + pad.bottom}
                            : pictures;
    // Rows far apart enough for the widest SIMD code; chroma rows are half of it for 4:2:0.
    lineSize_ = FFALIGN(std::max(size_.width, 1), 64);
    // One intermediate picture serves every draw, and only side bands need it.
    if (scale.width > 0 && hasSideBands()) {
        scaled_.reset(av_frame_alloc());
        if (!scaled_) throw std::bad_alloc();
        scaled_->format = format_;
        scaled_->width = scale.width;
        scaled_->height = scale.height;
        if (av_frame_get_buffer(scaled_.get(), 0) < 0) throw std::bad_alloc();
    }
    // Comes last because makePlanes reads the format, size and row length set above.
    own_ = makePlanes();
    return size_;
}

CanvasPlanes PictureCanvas::makePlanes() const {
    CanvasPlanes made;
    const size_t chromaBytes = size_t(chromaLine()) * chromaRows(size_.height);
    // Room after the last row for the scaler's whole SIMD blocks.
    constexpr size_t kSlack = 64;
    made.planes[0].reset(static_cast<uint8_t*>(av_malloc(size_t(lineSize_) * size_.height + kSlack)));
    made.planes[1].reset(static_cast<uint8_t*>(av_malloc(chromaBytes + kSlack)));
    made.planes[2].reset(static_cast<uint8_t*>(av_malloc(chromaBytes + kSlack)));
    if (!made.planes[0] || !made.planes[1] || !made.planes[2]) throw std::bad_alloc();
    // The bands stay black: pictures are scaled into the middle only.
    std::fill_n(made.planes[0].get(), size_t(lineSize_) * size_.height, 16);
    // Chroma 128 is neutral, which together with luma 16 makes limited-range black; zeros here
    // would show as green.
    std::fill_n(made.planes[1].get(), chromaBytes, 128);
    std::fill_n(made.planes[2].get(), chromaBytes, 128);
    return made;
}

bool PictureCanvas::hasSideBands() const { return pad_.left != 0 || pad_.right != 0; }

// lineSize_ is a multiple of 64, so the half is exact: a width of 1438 gives luma rows of 1472
// bytes and 4:2:0 chroma rows of 736.
int PictureCanvas::chromaLine() const { return format_ == AV_PIX_FMT_YUV420P ? lineSize_ / 2 : lineSize_; }

// Rounds up so that an odd height keeps its last chroma row: 1081 rows give 541. Formats other
// than YUV420P count as having full-height chroma.
int PictureCanvas::chromaRows(int rows) const { return format_ == AV_PIX_FMT_YUV420P ? (rows + 1) / 2 : rows; }

// The pointers are borrowed and last as long as the CanvasPlanes they come from. Only the luma row
// length is passed on.
PicturePlanes PictureCanvas::planesOf(const CanvasPlanes& planes) const {
    PicturePlanes result;
    for (int i = 0; i < 3; ++i) result.planes[i] = planes.planes[i].get();
    result.lineSize = lineSize_;
    return result;
}

void PictureCanvas::draw(const AVFrame& frame, CanvasPlanes& onto) {
    AvBytesPtr (&target)[3] = onto.planes;
    if (scale_.width > 0) {
        const int shift = format_ == AV_PIX_FMT_YUV420P ? 1 : 0;
        const Bands& pad = pad_;
        const PictureSize& to = scale_;
        // The call reuses the context while sizes and formats stay the same, and otherwise frees
        // it and makes another. Ownership is released to it first so that the old context is not
        // freed twice.
        scaler_.reset(sws_getCachedContext(scaler_.release(), frame.width, frame.height,
                                           static_cast<AVPixelFormat>(frame.format), to.width, to.height,
                                           format_, SWS_BICUBIC, nullptr, nullptr, nullptr));
        if (!scaler_) throw CliError(ExitCode::Input, "cannot scale the pictures of '" + path_ + "'");
        // First rows below the top band, still without the left offset: with 140 rows on top, luma
        // starts at row 140 and 4:2:0 chroma at row 70.
        uint8_t* middle[3] = {target[0].get() + size_t(pad.top) * lineSize_,
                              target[1].get() + size_t(pad.top >> shift) * chromaLine(),
                              target[2].get() + size_t(pad.top >> shift) * chromaLine()};
        const int middleLines[3] = {lineSize_, chromaLine(), chromaLine()};
        // The scaler's SIMD code writes whole blocks past the end of a row: without side
        // bands that lands in the rows' padding, with them it would land in the right
        // band, so such a picture is scaled into one of its own and copied in.
        const bool direct = !hasSideBands();
        if (sws_scale(scaler_.get(), frame.data, frame.linesize, 0, frame.height, direct ? middle : scaled_->data,
                      direct ? middleLines : scaled_->linesize) < 0)
            throw CliError(ExitCode::Input, "cannot scale the pictures of '" + path_ + "'");
        if (direct) return;
        const int chromaWidth = shift != 0 ? (to.width + 1) / 2 : to.width;
        // The left band is skipped here: 240 bytes in luma, 120 in 4:2:0 chroma. Copying exactly
        // the picture's width leaves the right band black.
        av_image_copy_plane(middle[0] + pad.left, lineSize_, scaled_->data[0], scaled_->linesize[0], to.width,
                            to.height);
        for (int i = 1; i < 3; ++i)
            av_image_copy_plane(middle[i] + (pad.left >> shift), chromaLine(), scaled_->data[i], scaled_->linesize[i],
                                chromaWidth, chromaRows(to.height));
    } else {
        // The frame's own size and format are not looked at, so it must match size_ and format_.
        const int chromaWidth = format_ == AV_PIX_FMT_YUV420P ? (size_.width + 1) / 2 : size_.width;
        av_image_copy_plane(target[0].get(), lineSize_, frame.data[0], frame.linesize[0], size_.width,
                            size_.height);
        for (int i = 1; i < 3; ++i)
            av_image_copy_plane(target[i].get(), chromaLine(), frame.data[i], frame.linesize[i], chromaWidth,
                                chromaRows(size_.height));
    }
}

}  // namespace cli
