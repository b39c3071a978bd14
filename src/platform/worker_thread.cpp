// The library's own threads. Each blocks every signal, so that a signal the host sends
// to the process reaches one of the host's threads (or waits for sigwait). None is ever
// joined: the handle waits for its work, not for its end. While one runs, the library
// stays loaded: on Windows each holds a reference to the module, dropped by
// FreeLibraryAndExitThread after its last instruction here; the Linux library is never
// unloaded at all (linked with -z nodelete), since no thread can unmap the code it
// returns into.
#include "platform/platform.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace mp4w::platform {
namespace {

struct Start {
    std::function<void()> body;
#if defined(_WIN32)
    HMODULE module = nullptr;
#endif
};

#if defined(_WIN32)
DWORD WINAPI runThread(void* argument) {
    const HMODULE module = static_cast<Start*>(argument)->module;
    {
        std::unique_ptr<Start> start(static_cast<Start*>(argument));
        start->body();
    }
    FreeLibraryAndExitThread(module, 0);
}
#else
void* runThread(void* argument) {
    std::unique_ptr<Start> start(static_cast<Start*>(argument));
    start->body();
    return nullptr;
}
#endif

}  // namespace

WorkerThread::~WorkerThread() {
#if defined(_WIN32)
    if (handle_ != nullptr) CloseHandle(handle_);
#endif
}

bool WorkerThread::start(std::function<void()> body, const char* name) {
    std::unique_ptr<Start> start(new (std::nothrow) Start);
    if (!start) return false;
    try {
        start->body = std::move(body);
    } catch (...) {
        return false;
    }
#if defined(_WIN32)
    (void)name;
    // Taken here, on the host's call into the library, so that the module cannot go
    // before the thread holds it.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&runThread), &start->module)) {
        return false;
    }
    const HMODULE module = start->module;
    HANDLE thread = CreateThread(nullptr, 0, runThread, start.get(), 0, nullptr);
    if (thread == nullptr) {
        FreeLibrary(module);
        return false;
    }
    start.release();
    if (handle_ != nullptr) CloseHandle(handle_);  // an earlier thread's, which is not waited for
    handle_ = thread;
    return true;
#else
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // A new thread starts with its creator's signal mask.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, runThread, start.get());
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (result != 0) return false;
    start.release();
    pthread_setname_np(thread, name);  // what ps, top and debuggers show
    return true;
#endif
}

void WorkerThread::forget() {
#if defined(_WIN32)
    if (handle_ != nullptr) CloseHandle(handle_);
    handle_ = nullptr;
#endif
}

bool WorkerThread::gone() const {
#if defined(_WIN32)
    return handle_ != nullptr && WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0;
#else
    return false;
#endif
}

#if defined(_WIN32)
static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

void Mutex::lock() noexcept { AcquireSRWLockExclusive(static_cast<PSRWLOCK>(native())); }
bool Mutex::try_lock() noexcept { return TryAcquireSRWLockExclusive(static_cast<PSRWLOCK>(native())) != 0; }
void Mutex::unlock() noexcept { ReleaseSRWLockExclusive(static_cast<PSRWLOCK>(native())); }

void ConditionVariable::wait(std::unique_lock<Mutex>& lock) noexcept {
    SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&variable_),
                              static_cast<PSRWLOCK>(lock.mutex()->native()), INFINITE, 0);
}
void ConditionVariable::notify_one() noexcept {
    WakeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&variable_));
}
void ConditionVariable::notify_all() noexcept {
    WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&variable_));
}
#endif

void letEndedThreadsStop() {
#if defined(_WIN32)
    Sleep(10);
#endif
}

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

}  // namespace mp4w::platform
