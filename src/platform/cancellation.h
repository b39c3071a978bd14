// A cancellation of the host's thread (pthread_cancel) that arrives during a call takes
// effect at the thread's next cancellation point after the call: unwinding from inside
// FFmpeg or the encoders' hand-over would leave the handle half-changed, and a close
// cannot unwind at all.
#pragma once

namespace mp4w::platform {

// Holds the calling thread's cancellation off from construction until destruction;
// nothing on Windows, whose threads are not cancelled this way.
class CancellationDeferred {
public:
    CancellationDeferred();
    ~CancellationDeferred();
    CancellationDeferred(const CancellationDeferred&) = delete;
    CancellationDeferred& operator=(const CancellationDeferred&) = delete;

private:
    int previous_ = 0;  // the thread's cancel state before (pthreads)
};

}  // namespace mp4w::platform
