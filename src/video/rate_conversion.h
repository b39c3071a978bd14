// Frame-rate conversion by dropping and repeating pictures.
#pragma once

#include <cstdint>

namespace mp4w {

// The slowest host rate taken: one picture an hour, the slowest output rate too.
inline constexpr int64_t kMaxSecondsPerPicture = 3600;
// The most output frames one picture may fall due with: the conversion's counters are
// 32-bit. Only H.263 takes output rates fast enough to reach it.
inline constexpr int64_t kMaxRepeatsPerPicture = 2147483647;

// Output frames per input picture for the output rate timeBaseDen/timeBaseNum and the
// host's rate fpsNum/fpsDen (all positive).
double outputFramesPerPicture(int timeBaseDen, int timeBaseNum, int fpsNum, int fpsDen);

// Counts one more input picture and returns how many output frames fell due with
// it: the whole part of inputFrameCount x ratio, less the frames already due.
// period is the number of pictures after which the pattern repeats (ratio x period is
// a whole number of frames). When a counter would overflow, both are moved back by a
// whole number of periods, which leaves the pattern exactly as it was; a period too
// long for the counters restarts the run instead.
int dueOutputFrames(double frameRateRatio, int64_t period, int32_t& inputFrameCount,
                    uint32_t& emittedFrameTotal);

}  // namespace mp4w
