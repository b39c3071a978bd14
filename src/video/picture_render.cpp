// Crop, scale and 4:4:4 conversion: how the host's registered picture becomes an
// output-size 4:2:0 frame for the encoder. The bands are checked once and applied per
// picture by offsetting the source planes; the scaler maps the remaining area to the
// output size.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/picture_scaling.h"
#include "video/picture_intake.h"

namespace mp4w {
namespace {

// Copies rows of width bytes. A source row may hold fewer bytes than that: an odd-width
// 4:2:0 picture whose line size is its width has chroma rows of lineSize/2 bytes, one
// short of the chroma width; only those bytes are read and the last one is repeated.
// A one-pixel-wide picture has chroma rows of 0 bytes that all start at the plane's one
// sample.
void copyRows(uint8_t* dst, int dstStride, const uint8_t* src, int srcStride, int width,
              int rows) {
    if (width <= 0) return;
    const int have = std::clamp(std::abs(srcStride), 1, width);
    for (int y = 0; y < rows; ++y) {
        uint8_t* out = dst + static_cast<ptrdiff_t>(y) * dstStride;
        std::memcpy(out, src + static_cast<ptrdiff_t>(y) * srcStride, static_cast<size_t>(have));
        if (have < width) std::memset(out + have, out[have - 1], static_cast<size_t>(width - have));
    }
}

// Whether the chroma rows of the registered picture are shorter than the chroma width.
bool chromaRowsShort(const PictureRef& picture, AVPixelFormat format, int width) {
    return format == AV_PIX_FMT_YUV420P && std::abs(picture.linesize[1]) < (width + 1) / 2;
}

}  // namespace

PictureIntake::CropBands PictureIntake::checkCrop(int top, int bottom, int left, int right) const {
    if (top < 0 || bottom < 0 || left < 0 || right < 0) return CropBands::Negative;
    // Bands that take the whole picture leave nothing to scale.
    if (int64_t{left} + right >= inputWidth_ || int64_t{top} + bottom >= inputHeight_) {
        return CropBands::TakeAll;
    }
    return CropBands::Fit;
}

int PictureIntake::setUpCrop(int top, int bottom, int left, int right) {
    if (checkCrop(top, bottom, left, right) != CropBands::Fit) return AVERROR(EINVAL);
    const int64_t difference = std::llabs(int64_t{outputWidth_} - inputWidth_) +
                               std::llabs(int64_t{outputHeight_} - inputHeight_) +
                               int64_t{top} + bottom + left + right;
    if (difference == 0) {
        // Replaces the bands of an earlier call: the picture goes to the encoder whole.
        scaling_ = false;
        scaler_.reset();
        cropTop_ = cropBottom_ = cropLeft_ = cropRight_ = 0;
        return 0;
    }
    return setUpScaler(top, bottom, left, right);
}

int PictureIntake::setUpScaler(int top, int bottom, int left, int right) {
    scaling_ = false;
    scaler_.reset(makeScaler(inputWidth_ - left - right, inputHeight_ - top - bottom,
                             AV_PIX_FMT_YUV420P, outputWidth_, outputHeight_));
    if (!scaler_) return AVERROR(ENOMEM);
    cropTop_ = top;
    cropBottom_ = bottom;
    cropLeft_ = left;
    cropRight_ = right;
    scaling_ = true;
    return 0;
}

// How the registered picture reaches the encoder's frame, with the scaler made ready
// for the registered layout.
PictureIntake::PicturePath PictureIntake::choosePicturePath(AVPixelFormat format) {
    // The encoder works at the output size: a picture of another size is never handed
    // to it unscaled.
    if (!scaling_ && (inputWidth_ != outputWidth_ || inputHeight_ != outputHeight_)) {
        if (setUpScaler(0, 0, 0, 0) < 0) return PicturePath::None;
    }
    if (scaling_) {
        // Scaling and 4:4:4 -> 4:2:0 conversion run as one pass; the scaler follows the
        // registered layout.
        scaler_.reset(sws_getCachedContext(scaler_.release(), inputWidth_ - cropLeft_ - cropRight_,
                                           inputHeight_ - cropTop_ - cropBottom_, format,
                                           outputWidth_, outputHeight_, AV_PIX_FMT_YUV420P,
                                           kScalerFlags, nullptr, nullptr, nullptr));
        if (!scaler_) {
            scaling_ = false;
            return PicturePath::None;
        }
        // Short chroma rows are completed in fullPicture_ before the scaler reads them.
        if (chromaRowsShort(inputPicture_, format, inputWidth_) && fullPicture_.empty()) {
            return PicturePath::None;
        }
        return PicturePath::Scaled;
    }
    if (format == AV_PIX_FMT_YUV444P) {
        return chromaConverter_ ? PicturePath::Converted : PicturePath::None;
    }
    // Copied row by row, which completes short chroma rows: FFmpeg's own picture copy
    // aborts the process on chroma rows shorter than the chroma width.
    return PicturePath::Copied;
}

// Brings the registered picture into the encoder's frame (output size, 4:2:0): 0, or a
// negative error when the scaler failed.
int PictureIntake::renderPicture(PicturePath path, AVPixelFormat format, AVFrame* target) {
    if (path == PicturePath::Copied) {
        copyPicture(target->data, target->linesize);
        return 0;
    }
    if (path == PicturePath::None) return AVERROR(EINVAL);
    const bool scaled = path == PicturePath::Scaled;
    const uint8_t* source[4] = {inputPicture_.data[0], inputPicture_.data[1],
                                inputPicture_.data[2]};
    int strides[4] = {inputPicture_.linesize[0], inputPicture_.linesize[1],
                      inputPicture_.linesize[2]};
    // The bytes of each plane's last row: the host's last row may end at its width.
    const int chromaWidth = format == AV_PIX_FMT_YUV420P ? (inputWidth_ + 1) / 2 : inputWidth_;
    int lastRowBytes[3] = {std::min(std::abs(strides[0]), inputWidth_),
                           std::min(std::abs(strides[1]), chromaWidth),
                           std::min(std::abs(strides[2]), chromaWidth)};
    if (scaled && chromaRowsShort(inputPicture_, format, inputWidth_)) {
        // Short chroma rows are completed in a picture of the library's own first.
        copyPicture(fullPicture_.data, fullPicture_.linesize);
        for (int i = 0; i < 3; ++i) {
            source[i] = fullPicture_.data[i];
            strides[i] = fullPicture_.linesize[i];
            lastRowBytes[i] = strides[i];
        }
    }
    const int top = scaled ? cropTop_ : 0, left = scaled ? cropLeft_ : 0;
    const int width = inputWidth_ - (scaled ? cropLeft_ + cropRight_ : 0);
    const int height = inputHeight_ - (scaled ? cropTop_ + cropBottom_ : 0);
    const int guarded = keepReadsInside(source, strides, lastRowBytes, format, width, height, top, left);
    if (guarded < 0) return guarded;
    // A large picture goes in bands to several threads; the scalers of the bands have
    // the settings of the whole-picture one.
    const BandScaler::Picture bands{width,
                                    height,
                                    format,
                                    outputWidth_,
                                    outputHeight_,
                                    scaled ? kScalerFlags : kConverterFlags,
                                    source,
                                    strides,
                                    target};
    int banded = 0;
    if (bandScaler_.scale(bands, banded) == BandScaler::Banding::kBanded) return banded;
    const int rows = sws_scale(scaled ? scaler_.get() : chromaConverter_.get(), source, strides, 0,
                               height, target->data, target->linesize);
    // The scaler gives the rows it wrote: none means no picture.
    return rows > 0 ? 0 : rows < 0 ? rows : AVERROR(EINVAL);
}

// Points planes at the area the scaler reads (width x height from the bands top, left;
// 4:2:0 chroma bands halved). A plane whose rows the scaler would read past its end
// (scalerReach) is copied into edgeRows_, with room after every row, and read there; the
// others are read where they are. 0, or a negative error when edgeRows_ cannot be made.
int PictureIntake::keepReadsInside(const uint8_t* planes[4], int strides[4],
                                   const int lastRowBytes[3], AVPixelFormat format, int width,
                                   int height, int top, int left) {
    const int shift = format == AV_PIX_FMT_YUV420P ? 1 : 0;
    for (int i = 0; i < 3; ++i) {
        const int s = i == 0 ? 0 : shift;
        const int planeRows = i == 0 ? inputHeight_ : -((-inputHeight_) >> s);
        const int planeTop = top >> s, planeLeft = left >> s;
        const int readWidth = -((-width) >> s), readRows = -((-height) >> s);
        const int dstWidth = i == 0 ? outputWidth_ : (outputWidth_ + 1) / 2;
        planes[i] += static_cast<ptrdiff_t>(planeTop) * strides[i] + planeLeft;
        // The bytes from the start of the read row highest in memory to the plane's end.
        const int64_t step = std::abs(int64_t{strides[i]});
        const int64_t rowsAfter = strides[i] >= 0 ? planeRows - planeTop - readRows : planeTop;
        const int64_t readable = rowsAfter * step + lastRowBytes[i] - planeLeft;
        if (scalerReach(readWidth, dstWidth) <= readable) continue;
        if (edgeRows_.empty() &&
            edgeRows_.allocate(inputWidth_ + 64, inputHeight_, AV_PIX_FMT_YUV444P) < 0) {
            return AVERROR(ENOMEM);
        }
        for (int y = 0; y < readRows; ++y) {
            std::memcpy(edgeRows_.data[i] + static_cast<ptrdiff_t>(y) * edgeRows_.linesize[i],
                        planes[i] + static_cast<ptrdiff_t>(y) * strides[i],
                        static_cast<size_t>(readWidth));
        }
        planes[i] = edgeRows_.data[i];
        strides[i] = edgeRows_.linesize[i];
    }
    return 0;
}

// Copies the registered 4:2:0 picture, completing short rows.
void PictureIntake::copyPicture(uint8_t* const* data, const int* linesize) const {
    copyRows(data[0], linesize[0], inputPicture_.data[0], inputPicture_.linesize[0], inputWidth_,
             inputHeight_);
    const int chromaWidth = (inputWidth_ + 1) / 2;
    const int chromaHeight = (inputHeight_ + 1) / 2;
    for (int i = 1; i < 3; ++i) {
        copyRows(data[i], linesize[i], inputPicture_.data[i], inputPicture_.linesize[i],
                 chromaWidth, chromaHeight);
    }
}

}  // namespace mp4w
