// Frame-rate conversion by dropping and repeating pictures.
#pragma once

#include <cstdint>

namespace mp4w {

// Counts one more input picture and returns how many output frames fell due with
// it: the whole part of inputFrameCount x ratio, less the frames already due.
int dueOutputFrames(double frameRateRatio, int32_t& inputFrameCount,
                    uint32_t& emittedFrameTotal);

}  // namespace mp4w
