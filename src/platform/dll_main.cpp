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
