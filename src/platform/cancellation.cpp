#include "platform/cancellation.h"

#if !defined(_WIN32)
#include <pthread.h>
#endif

namespace mp4w::platform {

#if defined(_WIN32)
CancellationDeferred::CancellationDeferred() = default;
CancellationDeferred::~CancellationDeferred() = default;
#else
CancellationDeferred::CancellationDeferred() : previous_(PTHREAD_CANCEL_ENABLE) {
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &previous_);
}
CancellationDeferred::~CancellationDeferred() { pthread_setcancelstate(previous_, nullptr); }
#endif

}  // namespace mp4w::platform
