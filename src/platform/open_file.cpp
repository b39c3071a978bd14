#include "platform/platform.h"

#if !defined(_WIN32)
#include <fcntl.h>

namespace mp4w::platform {

int openWithoutWaiting(const char* hostPath, int flags, unsigned mode) {
    const int fd = ::open(hostPath, flags | O_NONBLOCK, static_cast<mode_t>(mode));
    if (fd < 0) return -1;
    // Only the open is not to wait; reads and writes wait for the other end as usual.
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

}  // namespace mp4w::platform
#endif
