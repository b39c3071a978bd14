// Output files that may be FIFOs or pipes: opening one without waiting for good, and
// writing to one whose reader is gone without the signal that ends the host.
#pragma once

#if !defined(_WIN32)
#include <csignal>
#endif

namespace mp4w::platform {

#if !defined(_WIN32)
// open(2) that does not wait for a FIFO's other end: a FIFO nobody reads fails at once
// with ENXIO instead of blocking the caller for good. The descriptor returned blocks as
// usual. -1 with errno on failure.
int openWithoutWaiting(const char* hostPath, int flags, unsigned mode = 0);

// How long an output FIFO's writer waits for a reader.
inline constexpr int kFifoReaderWaitMilliseconds = 5000;
// openWithoutWaiting on a FIFO, tried again until a reader has the other end or
// milliseconds have passed (then -1 with ENXIO).
int openWaitingForReader(const char* hostPath, int flags, int milliseconds);

// While alive (and active), a write of this thread to a pipe whose reader is gone fails
// with EPIPE instead of raising SIGPIPE, whose default action ends the host.
class PipeWritesWithoutSignal {
public:
    explicit PipeWritesWithoutSignal(bool active);
    ~PipeWritesWithoutSignal();
    PipeWritesWithoutSignal(const PipeWritesWithoutSignal&) = delete;
    PipeWritesWithoutSignal& operator=(const PipeWritesWithoutSignal&) = delete;

private:
    bool active_;
    bool wasPending_ = false;  // raised before: the host's, left to it
    sigset_t previous_;
};
#else
// Windows has no SIGPIPE.
class PipeWritesWithoutSignal {
public:
    explicit PipeWritesWithoutSignal(bool) {}
};
#endif

}  // namespace mp4w::platform
