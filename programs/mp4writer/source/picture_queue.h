// The pictures that came out of the filters, in order, each with the time it starts,
// and the one shown now.
#pragma once

#include <cstdint>
#include <deque>

#include "common/ffmpeg_helpers.h"

namespace cli {

class PictureQueue {
public:
    // A picture without a stamp, or with an earlier one than the picture before, starts
    // when that one does.
    // Returns the picture's number: 0 for the first one pushed, then one more each.
    uint64_t push(FramePtr picture, AVRational timeBase);
    bool empty() const { return waiting_.empty(); }
    size_t size() const { return waiting_.size(); }
    // Calls f(number, picture) for every picture waiting, in order.
    template <typename F>
    void forEachWaiting(F&& f) const {
        for (const TimedPicture& picture : waiting_) f(picture.index, *picture.frame);
    }
    // When the first picture waiting starts, in the source's own time.
    double firstSeconds() const { return waiting_.front().seconds; }
    // Shows the first picture waiting when nothing is shown yet or it starts by `at`;
    // false when it does not.
    bool showNext(double at);
    const AVFrame* shown() const { return shown_.frame.get(); }
    uint64_t shownIndex() const { return shown_.index; }
    // When the picture shown stops: after `duration`, else after the step between the
    // last two pictures shown, else after `nominal`.
    double shownEnd(double duration, double nominal) const;

private:
    struct TimedPicture {
        FramePtr frame;
        double seconds = 0;  // the source's own time, before the time line's origin
        uint64_t index = 0;
    };
    std::deque<TimedPicture> waiting_;
    TimedPicture shown_;
    double lastInterval_ = 0;  // between the last two pictures shown
    uint64_t pushed_ = 0;
};

}  // namespace cli
