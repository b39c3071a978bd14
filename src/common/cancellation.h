// A cancellation of the host's thread (pthread_cancel) that arrives during a call takes
// effect at the thread's next cancellation point after the call: unwinding from inside
// FFmpeg or the encoders' hand-over would leave the handle half-changed, and a close
// cannot unwind at all.
#pragma once

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace mp4w {

class CancellationDeferred {
public:
#if !defined(_WIN32)
    CancellationDeferred() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_); }
    ~CancellationDeferred() { pthread_setcancelstate(previous_, nullptr); }
#else
    CancellationDeferred() = default;  // Windows threads are not cancelled this way
#endif
    CancellationDeferred(const CancellationDeferred&) = delete;
    CancellationDeferred& operator=(const CancellationDeferred&) = delete;

private:
#if !defined(_WIN32)
    int previous_ = PTHREAD_CANCEL_ENABLE;
#endif
};

}  // namespace mp4w
