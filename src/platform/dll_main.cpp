// Load and unload notifications. Current FFmpeg registers its muxers and codecs
// itself and keeps no static tables to release. The DLL carries its own FFmpeg, which
// no host shares, so at load it keeps FFmpeg's log to errors: a host's console gets no
// encoder statistics. On Linux nothing runs at load at all: FFmpeg's settings there are
// the host's.
#if defined(_WIN32)
#include <windows.h>

extern "C" {
#include <libavutil/log.h>
}

// libstdc++, linked in statically, takes a reserve for exceptions thrown when memory runs
// out (about 73 KB) at load and never gives it back; its release is public for leak checkers.
namespace __gnu_cxx {
void __freeres() noexcept;
}

// pthread_once for the DLL's static libgcc and libstdc++ (the DLL is linked with
// --wrap=pthread_once): the frame registration at every load (x86) and the guards of
// static locals run it on the host's thread, and winpthreads' own gives that thread a
// thread handle and an event of its own, which stay with the thread after the DLL has
// gone. This one keeps no state but the flag: 0 not run, 1 done, 2 running.
extern "C" int __wrap_pthread_once(long* once, void (*init)(void)) {
    constexpr long kDone = 1, kRunning = 2;
    if (InterlockedCompareExchange(once, 0, 0) == kDone) return 0;
    if (InterlockedCompareExchange(once, kRunning, 0) == 0) {
        init();
        InterlockedExchange(once, kDone);
        return 0;
    }
    while (InterlockedCompareExchange(once, 0, 0) != kDone) SwitchToThread();
    return 0;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            av_log_set_level(AV_LOG_ERROR);
            break;
        case DLL_PROCESS_DETACH:
            // FreeLibrary (not process exit): otherwise every load and unload leaks it.
            if (reserved == nullptr) __gnu_cxx::__freeres();
            break;
        case DLL_THREAD_ATTACH:
        case DLL_THREAD_DETACH:
            break;
    }
    return TRUE;
}
#endif
