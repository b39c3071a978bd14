#include "cover/cover_converter.h"

#include <cstdint>

#include "common/picture_scaling.h"
#include "cover/cover_size.h"

extern "C" {
#include <libavutil/opt.h>
}

namespace mp4w::cover {
namespace {

AVPixelFormat withoutJpegRange(AVPixelFormat format, bool& fullRange);

}  // namespace

int CoverConverter::prepare(const AVCodecContext& decoder) {
    if (decoder.width <= 0 || decoder.height <= 0) return AVERROR(EINVAL);
    if (!orientation_.identity()) {
        unturned_.reset(av_frame_alloc());
        if (!unturned_) return AVERROR(ENOMEM);
        unturned_->format = AV_PIX_FMT_YUV420P;
        unturned_->width = scaledWidth();
        unturned_->height = scaledHeight();
        const int result = av_frame_get_buffer(unturned_.get(), 0);
        if (result < 0) return result;
    }
    // A layout the probe could not tell is settled by the first decoded picture.
    if (decoder.pix_fmt == AV_PIX_FMT_NONE) return 0;
    return prepareFor(decoder.width, decoder.height, decoder.pix_fmt,
                      decoder.color_range == AVCOL_RANGE_JPEG);
}

int CoverConverter::convert(const AVFrame& source, AVFrame& target) {
    // The stream may change size or layout after the headers.
    int result = prepareFor(source.width, source.height, static_cast<AVPixelFormat>(source.format),
                            source.color_range == AVCOL_RANGE_JPEG);
    if (result < 0) return result;
    // The encoder may still hold a reference to the previous picture's planes.
    result = av_frame_make_writable(&target);
    if (result < 0) return result;
    AVFrame& scaled = orientation_.identity() ? target : *unturned_;
    const int rows = sws_scale(scaler_.get(), source.data, source.linesize, 0, source.height,
                               scaled.data, scaled.linesize);
    if (rows != scaledHeight()) return rows < 0 ? rows : AVERROR_EXTERNAL;
    if (orientation_.identity()) return 0;
    for (int plane = 0; plane < 3; ++plane) {
        const int shift = plane == 0 ? 0 : 1;
        turnPlane(scaled.data[plane], scaled.linesize[plane], scaledWidth() >> shift,
                  scaledHeight() >> shift, target.data[plane], target.linesize[plane],
                  kCoverWidth >> shift, kCoverHeight >> shift, orientation_);
    }
    return 0;
}

int CoverConverter::prepareFor(int width, int height, AVPixelFormat format, bool fullRange) {
    const AVPixelFormat plain = withoutJpegRange(format, fullRange);
    if (scaler_ && width == width_ && height == height_ && plain == format_ && fullRange == fullRange_) {
        return 0;
    }
    scaler_.reset();
    if (width <= 0 || height <= 0 || plain == AV_PIX_FMT_NONE) return AVERROR(EINVAL);
    ScalerPtr scaler(sws_alloc_context());
    if (!scaler) return AVERROR(ENOMEM);
    // The ranges go in before initialisation so that swscale picks a path honouring them
    // (a same-size copy would otherwise ignore the range change).
    const struct {
        const char* name;
        int64_t value;
    } settings[] = {
        {"srcw", width},         {"srch", height},          {"src_format", plain},
        {"src_range", fullRange ? 1 : 0},                   {"dstw", scaledWidth()},
        {"dsth", scaledHeight()}, {"dst_format", AV_PIX_FMT_YUV420P},
        {"dst_range", 1},        {"sws_flags", kScalerFlags},
    };
    for (const auto& setting : settings) {
        const int result = av_opt_set_int(scaler.get(), setting.name, setting.value, 0);
        if (result < 0) return result;
    }
    const int result = sws_init_context(scaler.get(), nullptr, nullptr);
    if (result < 0) return result;
    scaler_ = std::move(scaler);
    width_ = width;
    height_ = height;
    format_ = plain;
    fullRange_ = fullRange;
    return 0;
}

int CoverConverter::scaledWidth() const { return orientation_.swapsAxes() ? kCoverHeight : kCoverWidth; }
int CoverConverter::scaledHeight() const { return orientation_.swapsAxes() ? kCoverWidth : kCoverHeight; }

namespace {

// The deprecated yuvj formats stand for "planar YUV at full range"; swscale wants the
// plain layout with the range given separately, and warns otherwise.
AVPixelFormat withoutJpegRange(AVPixelFormat format, bool& fullRange) {
    switch (format) {
        case AV_PIX_FMT_YUVJ420P: fullRange = true; return AV_PIX_FMT_YUV420P;
        case AV_PIX_FMT_YUVJ422P: fullRange = true; return AV_PIX_FMT_YUV422P;
        case AV_PIX_FMT_YUVJ444P: fullRange = true; return AV_PIX_FMT_YUV444P;
        case AV_PIX_FMT_YUVJ440P: fullRange = true; return AV_PIX_FMT_YUV440P;
        case AV_PIX_FMT_YUVJ411P: fullRange = true; return AV_PIX_FMT_YUV411P;
        default: return format;
    }
}

}  // namespace
}  // namespace mp4w::cover
