// Output files that may be FIFOs or pipes: opening one without waiting for good, and
// writing to one whose reader is gone without the signal that ends the host.
#pragma once

#if !defined(_WIN32)
#include <csignal>
#endif

namespace mp4w::platform {

// Whether hostPath names a FIFO now; never on Windows.
bool isFifo(const char* hostPath);

// An output FIFO's write end, opened once a reader has the other end and held while
// alive: a writer that opens the FIFO again meanwhile finds a reader that has seen no
// end of the stream.
class FifoWriteEnd {
public:
    FifoWriteEnd() = default;
    ~FifoWriteEnd();
    FifoWriteEnd(const FifoWriteEnd&) = delete;
    FifoWriteEnd& operator=(const FifoWriteEnd&) = delete;

    // Opening a FIFO nobody reads would wait for good: a reader gets
    // kFifoReaderWaitMilliseconds to come (then AVERROR(ENXIO)). 0 or the error.
    [[nodiscard]] int open(const char* hostPath);
    bool isOpen() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// How long an output FIFO's writer waits for a reader.
inline constexpr int kFifoReaderWaitMilliseconds = 5000;

#if !defined(_WIN32)
// open(2) that does not wait for a FIFO's other end: a FIFO nobody reads fails at once
// with AVERROR(ENXIO) instead of blocking the caller for good. The descriptor fd blocks
// as usual. 0 or the error.
[[nodiscard]] int openWithoutWaiting(const char* hostPath, int flags, int& fd, unsigned mode = 0);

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
