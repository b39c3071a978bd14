// Crop and scale set-up: the bands are checked here and applied per picture by
// offsetting the source planes; the scaler maps the remaining area to the output size.
#include <cstdint>
#include <cstdlib>

#include "platform/platform.h"
#include "common/picture_scaling.h"
#include "video/video_track.h"

namespace mp4w {

int VideoTrack::setUpCrop(int top, int bottom, int left, int right) {
    if (top < 0 || bottom < 0 || left < 0 || right < 0) {
        platform::showError("All the parameters must be bigger than zero!");
        return -1;
    }
    // Bands that take the whole picture leave nothing to scale.
    if (int64_t{left} + right >= inputWidth || int64_t{top} + bottom >= inputHeight) {
        platform::showError("Parameters are error");
        return -1;
    }
    const int64_t difference = std::llabs(int64_t{outputWidth} - inputWidth) +
                               std::llabs(int64_t{outputHeight} - inputHeight) +
                               int64_t{top} + bottom + left + right;
    if (difference == 0) {
        // Replaces the bands of an earlier call: the picture goes to the encoder whole.
        scalingEnabled = 0;
        frameScaler.reset();
        cropTop = cropBottom = cropLeft = cropRight = 0;
        return 0;
    }
    return setUpScaler(top, bottom, left, right);
}

int VideoTrack::setUpScaler(int top, int bottom, int left, int right) {
    scalingEnabled = 0;
    frameScaler.reset(makeScaler(inputWidth - left - right, inputHeight - top - bottom,
                                 AV_PIX_FMT_YUV420P, outputWidth, outputHeight));
    if (!frameScaler) return -1;
    cropTop = top;
    cropBottom = bottom;
    cropLeft = left;
    cropRight = right;
    scalingEnabled = 1;
    return 0;
}

}  // namespace mp4w
