// The host's picture rate and the ratio of output frames per input picture.
#include <cstdint>
#include <numeric>

#include "video/rate_conversion.h"
#include "video/video_track.h"

namespace mp4w {

int VideoTrack::setInputRate(int fpsNum, int fpsDen) {
    if (fpsNum <= 0 || fpsDen <= 0) return 0;
    if (videoTimeBaseDen <= 0 || videoTimeBaseNum <= 0) {
        // No output rate yet: the rate waits for the video stream.
        inputRateNum = fpsNum;
        inputRateDen = fpsDen;
        return 1;
    }
    const int64_t outputPerInput = int64_t{videoTimeBaseDen} * fpsDen;
    const int64_t inputPerOutput = int64_t{fpsNum} * videoTimeBaseNum;
    const double ratio = static_cast<double>(outputPerInput) / static_cast<double>(inputPerOutput);
    // Each picture would be encoded so often that one call runs for minutes or hours.
    if (ratio > kMaxRepeatsPerPicture) return 0;
    inputRateNum = fpsNum;
    inputRateDen = fpsDen;
    frameRateRatio = ratio;
    // The reduced denominator of output frames per input picture.
    conversionPeriod = inputPerOutput / std::gcd(outputPerInput, inputPerOutput);
    emittedFrameTotal = 0;
    inputFrameCount = 0;
    return 1;
}

}  // namespace mp4w
