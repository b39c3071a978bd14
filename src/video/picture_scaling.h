// The scaler settings every picture path of the library shares.
#pragma once

#include "context/av_ptr.h"

namespace mp4w {

inline constexpr int kScalerFlags = SWS_BICUBIC;

// A scaler from a source of the given size and layout to a 4:2:0 picture; null on failure.
inline SwsContext* makeScaler(int srcWidth, int srcHeight, AVPixelFormat srcFormat,
                              int dstWidth, int dstHeight) {
    return sws_getContext(srcWidth, srcHeight, srcFormat, dstWidth, dstHeight,
                          AV_PIX_FMT_YUV420P, kScalerFlags, nullptr, nullptr, nullptr);
}

}  // namespace mp4w
