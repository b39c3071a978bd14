// The host's picture rate and the ratio of output frames per input picture.
#include <cstdint>

#include "context/output_context.h"
#include "mp4writer.h"
#include "pipeline/rate_conversion.h"

extern "C" MP4WRITER_API int MP4WRITER_CALL MP4SetInputFPS(MP4OutputContext* context,
                                                           int fpsNum, int fpsDen) {
    // A zero or negative rate (or no video stream yet) has no ratio: the conversion
    // stays as it was.
    if (fpsNum <= 0 || fpsDen <= 0 || context->videoTimeBaseDen <= 0 ||
        context->videoTimeBaseNum <= 0) {
        return 1;
    }
    const int64_t outputPerInput = int64_t{context->videoTimeBaseDen} * fpsDen;
    const int64_t inputPerOutput = int64_t{fpsNum} * context->videoTimeBaseNum;
    const double ratio = static_cast<double>(outputPerInput) / static_cast<double>(inputPerOutput);
    // Each picture would be encoded so often that one call runs for minutes or hours.
    if (ratio > mp4w::kMaxRepeatsPerPicture) return 1;
    context->inputRateNum = fpsNum;
    context->inputRateDen = fpsDen;
    context->frameRateRatio = ratio;
    context->emittedFrameTotal = 0;
    context->inputFrameCount = 0;
    return 1;
}
