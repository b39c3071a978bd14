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

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    switch (reason) {
        case DLL_PROCESS_ATTACH:
            av_log_set_level(AV_LOG_ERROR);
            break;
        case DLL_PROCESS_DETACH:
        case DLL_THREAD_ATTACH:
        case DLL_THREAD_DETACH:
            break;
    }
    return TRUE;
}
#endif
