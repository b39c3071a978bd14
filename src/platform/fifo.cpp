// FIFOs as outputs: opened without waiting (or waiting a bounded time) for a reader,
// written without SIGPIPE.
#include "platform/fifo.h"

#if !defined(_WIN32)
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#endif

extern "C" {
#include <libavutil/error.h>
}

namespace mp4w::platform {

#if !defined(_WIN32)
namespace {

// openWithoutWaiting on a FIFO, tried again until a reader has the other end or
// milliseconds have passed.
[[nodiscard]] int openWaitingForReader(const char* hostPath, int flags, int milliseconds, int& fd);

}  // namespace

bool isFifo(const char* hostPath) {
    struct stat status;
    return ::stat(hostPath, &status) == 0 && S_ISFIFO(status.st_mode);
}

int FifoWriteEnd::open(const char* hostPath) {
    return openWaitingForReader(hostPath, O_WRONLY | O_CLOEXEC, kFifoReaderWaitMilliseconds, fd_);
}

FifoWriteEnd::~FifoWriteEnd() {
    if (fd_ >= 0) ::close(fd_);
}

int openWithoutWaiting(const char* hostPath, int flags, int& fd, unsigned mode) {
    fd = ::open(hostPath, flags | O_NONBLOCK, static_cast<mode_t>(mode));
    if (fd < 0) return AVERROR(errno);
    // Only the open is not to wait; reads and writes wait for the other end as usual.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return 0;
}

namespace {

int openWaitingForReader(const char* hostPath, int flags, int milliseconds, int& fd) {
    // A FIFO's open cannot wait with a time limit: it is tried again every few
    // milliseconds, and a reader that comes in between finds the writer there.
    constexpr long kStepNanoseconds = 5 * 1000 * 1000;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const int result = openWithoutWaiting(hostPath, flags, fd);
        if (result != AVERROR(ENXIO)) return result;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long long waited =
            (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited >= milliseconds) return AVERROR(ENXIO);
        const timespec step{0, kStepNanoseconds};
        nanosleep(&step, nullptr);
    }
}

}  // namespace

PipeWritesWithoutSignal::PipeWritesWithoutSignal(bool active) : active_(active) {
    if (!active_) return;
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous_);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

PipeWritesWithoutSignal::~PipeWritesWithoutSignal() {
    if (!active_) return;
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    sigset_t pending;
    // The signal a write of this thread raised is taken here, before the mask is restored.
    if (!wasPending_ && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1) {
        const timespec now{0, 0};
        sigtimedwait(&pipeOnly, nullptr, &now);
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

#else

bool isFifo(const char*) { return false; }

// Never opened: Windows has no FIFOs by name.
int FifoWriteEnd::open(const char*) { return AVERROR(ENOSYS); }
FifoWriteEnd::~FifoWriteEnd() = default;

#endif

}  // namespace mp4w::platform
