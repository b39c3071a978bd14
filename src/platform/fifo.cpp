// FIFOs as outputs: opened without waiting for a reader, written without SIGPIPE.
#include "platform/platform.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <time.h>

namespace mp4w::platform {

int openWithoutWaiting(const char* hostPath, int flags, unsigned mode) {
    const int fd = ::open(hostPath, flags | O_NONBLOCK, static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    // Only the open is not to wait; reads and writes wait for the other end as usual.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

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

}  // namespace mp4w::platform
#endif
