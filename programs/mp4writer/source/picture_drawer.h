// Draws the pictures onto canvases on a thread of its own, ahead of the encode, so
// that scaling a big source picture down overlaps decoding the next ones. Pictures
// are drawn in the order they are handed in; which of them is shown is still the
// encode's call, so the planes it gets are the same whatever the schedule.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ffmpeg_helpers.h"
#include "source/picture_canvas.h"

namespace cli {

class PictureDrawer {
public:
    // The canvas is prepared; from here on only this drawer draws on it.
    explicit PictureDrawer(PictureCanvas& canvas);
    ~PictureDrawer();  // ends the thread; pictures not drawn yet are dropped
    PictureDrawer(const PictureDrawer&) = delete;
    PictureDrawer& operator=(const PictureDrawer&) = delete;

    // Picture number `index` (numbers grow by one per picture), to be drawn; the
    // drawer keeps a reference to its pixels.
    void submit(uint64_t index, const AVFrame& picture);
    // The planes of picture `index` drawn: handed in now when it is not waiting. Pictures
    // handed in before it are not wanted any more. Valid until the take after next;
    // throws what drawing it threw.
    PicturePlanes take(uint64_t index, const AVFrame& picture);

private:
    struct Job {
        uint64_t index = 0;
        FramePtr picture;
        CanvasPlanes planes;
        std::exception_ptr error;
    };
    // A job for a reference of its own to the decoder's picture.
    static Job jobFor(uint64_t index, const AVFrame& picture);
    void run();
    CanvasPlanes freePlanes();  // under the lock
    void recycle(CanvasPlanes planes);  // under the lock

    PictureCanvas& canvas_;
    std::mutex mutex_;
    std::condition_variable wake_;  // the thread: a job or the stop
    std::condition_variable drawn_;  // take: a job done
    std::deque<Job> waiting_;
    std::deque<Job> done_;
    bool drawing_ = false;
    uint64_t drawingIndex_ = 0;
    bool stop_ = false;
    std::vector<CanvasPlanes> spare_;
    CanvasPlanes current_, previous_;  // what the last two takes handed out
    std::thread thread_;
};

}  // namespace cli
