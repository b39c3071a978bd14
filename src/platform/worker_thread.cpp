// The library's own threads. Each blocks every signal, so that a signal the host sends
// to the process reaches one of the host's threads (or waits for sigwait). None is ever
// joined: the handle waits for its work, not for its end. While one runs, the library
// stays loaded: on Windows each holds a reference to the module, dropped by
// FreeLibraryAndExitThread after its last instruction here; the Linux library is never
// unloaded at all (linked with -z nodelete), since no thread can unmap the code it
// returns into.
#include "platform/worker_thread.h"

#include <cerrno>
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

int WorkerThread::start(std::function<void()> body, const char* name) {
    std::unique_ptr<Start> start(new (std::nothrow) Start);
    if (!start) return -ENOMEM;
    try {
        start->body = std::move(body);
    } catch (...) {
        return -ENOMEM;
    }
#if defined(_WIN32)
    (void)name;
    // Taken here, on the host's call into the library, so that the module cannot go
    // before the thread holds it.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&runThread), &start->module)) {
        return -EAGAIN;
    }
    const HMODULE module = start->module;
    HANDLE thread = CreateThread(nullptr, 0, runThread, start.get(), 0, nullptr);
    if (thread == nullptr) {
        FreeLibrary(module);
        return -EAGAIN;
    }
    start.release();
    if (handle_ != nullptr) CloseHandle(handle_);  // an earlier thread's, which is not waited for
    handle_ = thread;
    return 0;
#else
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return -ENOMEM;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // A new thread starts with its creator's signal mask.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    pthread_t thread;
    const int result = pthread_create(&thread, &attributes, runThread, start.get());
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (result != 0) return -result;
    start.release();
    pthread_setname_np(thread, name);  // what ps, top and debuggers show
    return 0;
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

void letEndedThreadsStop() {
#if defined(_WIN32)
    Sleep(10);
#endif
}

}  // namespace mp4w::platform
