/*
 * Turns decoded stamps into strictly rising ones, adding a running shift and replacing unusable
 * stamps with the last plus one step.
 */
#include "source/picture_stamps.h"

#include <algorithm>

namespace cli {
PictureStamps::PictureStamps(AVRational timeBase, AVRational frameRate, bool stampsMayJump)
    : timeBase_(timeBase),
      step_(std::max<int64_t>(1, av_rescale_q(1, av_inv_q(frameRate), timeBase))),
      mayJump_(stampsMayJump) {}

int64_t PictureStamps::next(int64_t decoded) {
    // Missing or repeated stamps, or a cut: one nominal picture after the last.
    int64_t pts = decoded;
    if (pts != AV_NOPTS_VALUE) pts += shift_;
    if (pts != AV_NOPTS_VALUE && last_ != AV_NOPTS_VALUE && mayJump_ &&
        (pts - last_) * av_q2d(timeBase_) > kStampJumpSeconds) {
        // With last_ 1000, step_ 40 and a stamp of 50000, shift_ drops by 48960, so later stamps
        // follow on from 1040.
        shift_ -= pts - (last_ + step_);
        pts = last_ + step_;
    }
    if (pts == AV_NOPTS_VALUE || (last_ != AV_NOPTS_VALUE && pts <= last_))
        pts = last_ == AV_NOPTS_VALUE ? 0 : last_ + step_;
    last_ = pts;
    return pts;
}

}  // namespace cli
