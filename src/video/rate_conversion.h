// Frame-rate conversion by dropping and repeating pictures.
#pragma once

#include <cstdint>

namespace mp4w {

// MP4SetInputFPS refuses a rate that would encode each picture more often than this.
inline constexpr int kMaxRepeatsPerPicture = 1000;

// Counts one more input picture and returns how many output frames fell due with
// it: the whole part of inputFrameCount x ratio, less the frames already due.
// period is the number of pictures after which the pattern repeats (ratio x period is
// a whole number of frames). When a counter would overflow, both are moved back by a
// whole number of periods, which leaves the pattern exactly as it was; a period too
// long for the counters restarts the run instead.
int dueOutputFrames(double frameRateRatio, int64_t period, int32_t& inputFrameCount,
                    uint32_t& emittedFrameTotal);

}  // namespace mp4w
