/*
 * Hands each error to the one process-wide sink or, while none is set, to the platform's default
 * output.
 */
#include "platform/platform.h"

#include <cstdio>
#include <mutex>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace mp4w::platform {
namespace {

std::mutex sinkMutex;
MessageSink currentSink = nullptr;
void* currentUser = nullptr;

}  // namespace

void setMessageSink(MessageSink sink, void* user) {
    std::lock_guard lock(sinkMutex);
    currentSink = sink;
    currentUser = user;
}

void showError(const char* text) {
    {
        // Held during the sink call, so a replaced sink is no longer running once setMessageSink
        // returns; a sink must call neither function itself.
        std::lock_guard lock(sinkMutex);
        if (currentSink != nullptr) {
            currentSink(currentUser, kErrorCaption, text);
            return;
        }
    }
#if defined(_WIN32)
    MessageBoxA(nullptr, text, kErrorCaption, MB_OK);
#else
    // One write, so that lines from several threads do not mix.
    std::fprintf(stderr, "%s: %s\n", kErrorCaption, text);
    std::fflush(stderr);
#endif
}

}  // namespace mp4w::platform
