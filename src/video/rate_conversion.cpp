#include "video/rate_conversion.h"

#include <cmath>
#include <limits>

namespace mp4w {
namespace {

// Truncation toward zero that saturates instead of overflowing on absurd ratios.
template <typename Int>
Int truncateSaturating(double value) {
    if (!(value > 0.0)) return 0;  // also NaN
    if (value >= static_cast<double>(std::numeric_limits<Int>::max())) {
        return std::numeric_limits<Int>::max();
    }
    return static_cast<Int>(value);
}

}  // namespace

int dueOutputFrames(double frameRateRatio, int32_t& inputFrameCount,
                    uint32_t& emittedFrameTotal) {
    if (inputFrameCount < std::numeric_limits<int32_t>::max()) ++inputFrameCount;
    const double target = inputFrameCount * frameRateRatio;
    const double previous = static_cast<double>(emittedFrameTotal);
    emittedFrameTotal = truncateSaturating<uint32_t>(target);
    return truncateSaturating<int32_t>(target - previous);
}

}  // namespace mp4w
