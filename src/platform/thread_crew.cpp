/*
 * Lets a crew's owner wait for its threads unless they have ended, and starts the crew's own
 * threads up to kMostThreads.
 */
#include "platform/thread_crew.h"

#include "platform/helper_pool.h"

namespace mp4w::platform {

bool CrewBlock::waitForThreads(const CrewThreads& threads) {
    if (threads.gone()) return false;
    ownerWaiting = true;
    // Waits once, for whatever wakes it, so the caller must test its own condition again.
    workDone.wait(mutex);
    ownerWaiting = false;
    return true;
}

bool CrewThreads::gone() const {
    if (kind_ == Kind::kPoolHelpers) return HelperPool::process().helperGone();
    if (started_ == 0) return false;
    for (int i = 0; i < started_; ++i) {
        if (!threads_[static_cast<size_t>(i)].gone()) return false;
    }
    return true;
}

int CrewThreads::startThread(std::function<void()> body, const char* name) {
    if (started_ == kMostThreads) return -EAGAIN;
    const int started = threads_[static_cast<size_t>(started_)].start(std::move(body), name);
    if (started != 0) return started;
    // Counted only once started, so a failed start leaves the slot free.
    ++started_;
    return 0;
}

}  // namespace mp4w::platform
