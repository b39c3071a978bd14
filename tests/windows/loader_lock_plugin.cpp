// A DLL that reports an error from its DllMain, at load and at unload, where the thread
// holds the loader lock: the library's message must come as a line on standard error (and
// the debugger's output), not as a modal box nobody can answer there.
#include <windows.h>

#include "platform/message_box.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) mp4w::platform::showError("reported at load");
    if (reason == DLL_PROCESS_DETACH) mp4w::platform::showError("reported at unload");
    return TRUE;
}
