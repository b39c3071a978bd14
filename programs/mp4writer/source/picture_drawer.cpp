/*
 * Runs PictureCanvas::draw on a worker thread: jobs go from waiting_ through the worker to done_,
 * where take collects them by number. mutex_ guards the queues, the spare planes and the drawing
 * state, and is let go while pixels are drawn. Planes circulate from spare_ into a job, then to
 * current_, previous_ and back to spare_, so new ones are made only when no spare is left.
 */
#include "source/picture_drawer.h"

#include <csignal>
#include <pthread.h>
#include <utility>

namespace cli {

PictureDrawer::PictureDrawer(PictureCanvas& canvas) : canvas_(canvas) {
    // The thread takes no signals: SIGINT and the like stay with the program's own.
    sigset_t all, before;
    // A new thread inherits its creator's mask, so blocking before it starts leaves no moment in
    // which it could receive a signal. The old mask is restored on both paths.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

PictureDrawer::~PictureDrawer() {
    {
        // Set under the lock, or the worker could miss the wake-up between testing its condition
        // and going to sleep. A picture being drawn is finished before join returns.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

CanvasPlanes PictureDrawer::freePlanes() {
    if (spare_.empty()) return canvas_.makePlanes();
    CanvasPlanes planes = std::move(spare_.back());
    spare_.pop_back();
    return planes;
}

// A set without planes, such as current_ before the first take or a job whose allocation failed,
// is not kept.
void PictureDrawer::recycle(CanvasPlanes planes) {
    if (planes.planes[0]) spare_.push_back(std::move(planes));
}

PictureDrawer::Job PictureDrawer::jobFor(uint64_t index, const AVFrame& picture) {
    Job job;
    job.index = index;
    job.picture.reset(av_frame_clone(&picture));
    if (!job.picture) throw std::bad_alloc();
    return job;
}

void PictureDrawer::submit(uint64_t index, const AVFrame& picture) {
    // Cloned before locking, so the worker is not held up meanwhile.
    Job job = jobFor(index, picture);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void PictureDrawer::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
        if (stop_) return;
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        drawing_ = true;
        drawingIndex_ = job.index;
        // The inner try catches what draw throws while the lock is released, so the lock is held
        // again in either case before done_ is touched. The outer one covers freePlanes, which
        // runs under the lock.
        try {
            job.planes = freePlanes();
            lock.unlock();
            try {
                canvas_.draw(*job.picture, job.planes);
            } catch (...) {
                job.error = std::current_exception();
            }
            lock.lock();
        } catch (...) {  // no memory for the planes
            job.error = std::current_exception();
        }
        job.picture.reset();
        drawing_ = false;
        done_.push_back(std::move(job));
        drawn_.notify_all();
    }
}

PicturePlanes PictureDrawer::take(uint64_t index, const AVFrame& picture) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Pictures before this one were passed over: the ones not started are dropped.
    while (!waiting_.empty() && waiting_.front().index < index) waiting_.pop_front();
    const auto isDone = [&] {
        for (const Job& job : done_)
            if (job.index == index) return true;
        return false;
    };
    // The picture may be waiting, being drawn or done; only when it is none of these is it handed
    // in now.
    const bool handedIn = (!waiting_.empty() && waiting_.front().index == index) ||
                          (drawing_ && drawingIndex_ == index) || isDone();
    if (!handedIn) {
        // Goes in front of any later pictures, which keeps the queue ascending and has this one
        // drawn next.
        waiting_.push_front(jobFor(index, picture));
        wake_.notify_one();
    }
    drawn_.wait(lock, isDone);
    while (done_.front().index != index) {
        recycle(std::move(done_.front().planes));
        done_.pop_front();
    }
    Job job = std::move(done_.front());
    done_.pop_front();
    // A failed picture leaves current_ and previous_ alone, so planes handed out earlier stay
    // valid.
    if (job.error) {
        recycle(std::move(job.planes));
        std::rethrow_exception(job.error);
    }
    // The third take recycles the planes of the first, while those of the second move to
    // previous_.
    recycle(std::move(previous_));
    previous_ = std::move(current_);
    current_ = std::move(job.planes);
    return canvas_.planesOf(current_);
}

}  // namespace cli
