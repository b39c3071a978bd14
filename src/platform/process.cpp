#include "platform/process.h"

#include <cstdlib>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#include <unistd.h>
#endif

namespace mp4w::platform {

int usableCpuCount() {
#if defined(_WIN32)
    DWORD_PTR process = 0, system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
    int count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
#else
    // The process's mask is its main thread's (pid 0 would be the calling thread's, which
    // a host may have narrowed for itself); the calling thread's where that cannot be read.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(getpid(), sizeof set, &set) != 0 &&
        sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
#endif
}

bool environmentIs(const char* name, const char* value) {
#if defined(_WIN32)
    // The process environment, which SetEnvironmentVariable and every C runtime's
    // _putenv change; this DLL's own C runtime keeps a copy of its own.
    char text[16];
    const DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
    return length > 0 && length < sizeof text && std::strcmp(text, value) == 0;
#else
    const char* text = std::getenv(name);
    return text != nullptr && std::strcmp(text, value) == 0;
#endif
}

std::string environmentText(const char* name) {
#if defined(_WIN32)
    char text[32];
    const DWORD length = GetEnvironmentVariableA(name, text, sizeof text);
    return length > 0 && length < sizeof text ? std::string(text, length) : std::string();
#else
    const char* text = std::getenv(name);
    return text != nullptr ? std::string(text) : std::string();
#endif
}

}  // namespace mp4w::platform
