/*
 * Hands pictures on by start time: push appends them with times that never go down, and showNext
 * moves the front one into shown_, which shownEnd measures from.
 */
#include "source/picture_queue.h"

namespace cli {

uint64_t PictureQueue::push(FramePtr picture, AVRational timeBase) {
    const double last = waiting_.empty() ? (shown_.frame ? shown_.seconds : -1e300) : waiting_.back().seconds;
    double seconds = picture->pts == AV_NOPTS_VALUE ? last : picture->pts * av_q2d(timeBase);
    if (seconds < last) seconds = last;
    waiting_.push_back({std::move(picture), seconds, pushed_});
    return pushed_++;
}

bool PictureQueue::showNext(double at) {
    if (waiting_.empty()) return false;
    if (shown_.frame && waiting_.front().seconds > at + 1e-9) return false;
    shown_ = std::move(waiting_.front());
    waiting_.pop_front();
    // With nothing waiting behind, the former step stays, so shownEnd still has one for the final
    // picture.
    if (!waiting_.empty()) lastInterval_ = waiting_.front().seconds - shown_.seconds;
    return true;
}

double PictureQueue::shownEnd(double duration, double nominal) const {
    if (duration <= 0) duration = lastInterval_;
    if (duration <= 0) duration = nominal;
    return shown_.seconds + duration;
}

}  // namespace cli
