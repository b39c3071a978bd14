/*
 * Turns a ratio of output frames to input pictures into a whole number of frames for each picture.
 * The target is recomputed from the running picture count each time, so rounding errors do not add
 * up. The caller holds both counters and passes them back with the same ratio and period; they are
 * moved back together before either can overflow.
 */
#include "video/rate_conversion.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace mp4w {
namespace {

constexpr int64_t kMaxPictures = std::numeric_limits<int32_t>::max();
constexpr double kMaxFrames = static_cast<double>(std::numeric_limits<uint32_t>::max());

// Truncation toward zero that saturates instead of overflowing on absurd ratios.
int32_t truncateCount(double value) {
    if (!(value > 0.0)) return 0;  // also NaN
    if (value >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(value);
}

// Moves both counters back so that the next picture can be counted.
void rebase(double frameRateRatio, int64_t period, int32_t& inputFrameCount,
            uint32_t& emittedFrameTotal) {
    if (period > 0 && period <= inputFrameCount) {
        const int64_t pictures = inputFrameCount / period * period;
        // The ratio is a double, so the product may miss the whole number by a hair; rounding
        // restores it.
        const double frames = std::round(static_cast<double>(pictures) * frameRateRatio);
        const int64_t restPictures = inputFrameCount - pictures;
        const double restFrames = static_cast<double>(emittedFrameTotal) - frames;
        // A negative remainder cannot be cast to unsigned, and the next picture's target must fit
        // too.
        if (restFrames >= 0.0 && (restPictures + 1) * frameRateRatio <= kMaxFrames) {
            inputFrameCount = static_cast<int32_t>(restPictures);
            emittedFrameTotal = static_cast<uint32_t>(restFrames);
            return;
        }
    }
    inputFrameCount = 0;
    emittedFrameTotal = 0;
}

}  // namespace

double outputFramesPerPicture(int timeBaseDen, int timeBaseNum, int fpsNum, int fpsDen) {
    // Widened before multiplying, as two ints can overflow 32 bits.
    return static_cast<double>(int64_t{timeBaseDen} * fpsDen) /
           static_cast<double>(int64_t{fpsNum} * timeBaseNum);
}

int dueOutputFrames(double frameRateRatio, int64_t period, int32_t& inputFrameCount,
                    uint32_t& emittedFrameTotal) {
    if (!(frameRateRatio > 0.0)) return 0;
    if (inputFrameCount >= kMaxPictures ||
        (int64_t{inputFrameCount} + 1) * frameRateRatio > kMaxFrames) {
        rebase(frameRateRatio, period, inputFrameCount, emittedFrameTotal);
    }
    ++inputFrameCount;
    // With a ratio of 2.5 the targets 2.5 and 5.0 give 2 frames, then 3.
    const double target = inputFrameCount * frameRateRatio;
    const double previous = static_cast<double>(emittedFrameTotal);
    emittedFrameTotal = static_cast<uint32_t>(std::min(target, kMaxFrames));
    return truncateCount(target - previous);
}

}  // namespace mp4w
