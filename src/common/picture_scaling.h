// The scaler settings every picture path of the library shares.
#pragma once

#include <algorithm>

#include "ffmpeg/av_ptr.h"

namespace mp4w {

inline constexpr int kScalerFlags = SWS_BICUBIC;
// The 4:4:4 -> 4:2:0 conversion at the input size.
inline constexpr int kConverterFlags = SWS_BICUBIC;

// A scaler from a source of the given size and layout to a 4:2:0 picture; null on failure.
[[nodiscard]] inline SwsContext* makeScaler(int srcWidth, int srcHeight, AVPixelFormat srcFormat,
                                            int dstWidth, int dstHeight) {
    return sws_getContext(srcWidth, srcHeight, srcFormat, dstWidth, dstHeight,
                          AV_PIX_FMT_YUV420P, kScalerFlags, nullptr, nullptr, nullptr);
}

// How many bytes from the start of a source row the scaler may read for one plane of
// srcWidth samples scaled to dstWidth: its bicubic filter has 5 taps upwards and 4 per
// output sample's span downwards, capped at the source width less 2, and its SIMD code
// reads whole multiples of up to 8 taps, so a row narrower than that rounding is read
// past its end. Rounded to 16 here, which covers every build's SIMD width.
inline int scalerReach(int srcWidth, int dstWidth) {
    const int64_t taps =
        srcWidth <= dstWidth ? 5 : 1 + (int64_t{4} * srcWidth + dstWidth - 1) / dstWidth;
    const int64_t capped = std::max<int64_t>(1, std::min<int64_t>(taps, int64_t{srcWidth} - 2));
    return static_cast<int>(std::max<int64_t>(srcWidth, (capped + 15) / 16 * 16));
}

}  // namespace mp4w
