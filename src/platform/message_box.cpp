#include "platform/message_box.h"

#include "platform/locks.h"

#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#include <winternl.h>
#endif

namespace mp4w::platform {
namespace {

Mutex sinkMutex;
MessageSink currentSink GUARDED_BY(sinkMutex) = nullptr;
void* currentUser GUARDED_BY(sinkMutex) = nullptr;

#if defined(_WIN32)
// Whether this thread holds the loader lock: inside a DllMain, a DLL's global constructor
// or destructor, or the unload notifications of an exiting process. A modal box there
// keeps every other thread from loading or unloading anything, and at exit nobody may be
// left to answer it. The lock is the critical section the PEB points at.
bool holdsLoaderLock() {
    // gcc 12 takes the segment read inside NtCurrentTeb for an access to address 0.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
    const auto* peb = reinterpret_cast<const unsigned char*>(NtCurrentTeb()->ProcessEnvironmentBlock);
#pragma GCC diagnostic pop
#if defined(_WIN64)
    constexpr size_t kLoaderLock = 0x110;
#else
    constexpr size_t kLoaderLock = 0xa0;
#endif
    const auto* lock = *reinterpret_cast<const RTL_CRITICAL_SECTION* const*>(peb + kLoaderLock);
    return lock != nullptr && reinterpret_cast<ULONG_PTR>(lock->OwningThread) == GetCurrentThreadId();
}
#endif

}  // namespace

void setMessageSink(MessageSink sink, void* user) {
    UniqueLock lock(sinkMutex);
    currentSink = sink;
    currentUser = user;
}

void showError(const char* text) {
    {
        UniqueLock lock(sinkMutex);
        if (currentSink != nullptr) {
            currentSink(currentUser, kErrorCaption, text);
            return;
        }
    }
#if defined(_WIN32)
    if (!holdsLoaderLock()) {
        MessageBoxA(nullptr, text, kErrorCaption, MB_OK);
        return;
    }
    // The same line as elsewhere, to a debugger and to standard error, where one exists.
    char line[512];
    std::snprintf(line, sizeof line, "%s: %s\n", kErrorCaption, text);
    OutputDebugStringA(line);
    std::fputs(line, stderr);
    std::fflush(stderr);
#else
    // One write, so that lines from several threads do not mix.
    std::fprintf(stderr, "%s: %s\n", kErrorCaption, text);
    std::fflush(stderr);
#endif
}

}  // namespace mp4w::platform
