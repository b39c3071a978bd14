// The small layer standing in for the Windows parts: the error message box, the host's
// paths and text, and opening files without waiting on a FIFO.
#pragma once

namespace mp4w::platform {

inline constexpr const char* kErrorCaption = "Error!";

// Shows an error to the user: a modal message box on Windows, one line
// "Error!: <text>" on standard error elsewhere. Returns when it is dismissed. On Windows
// under the loader lock (DllMain, process exit) the line goes to the debugger's output
// and standard error instead: no box can be answered there.
void showError(const char* text);

// Tests redirect messages here instead of the box; null restores the default.
using MessageSink = void (*)(void* user, const char* caption, const char* text);
void setMessageSink(MessageSink sink, void* user);

}  // namespace mp4w::platform

#include <string>

#if !defined(_WIN32)
#include <csignal>
#endif

namespace mp4w::platform {

// The FFmpeg URL for a path the host passes: the file protocol only (so a name like
// "http://..." or "pipe:1" stays a file name), in UTF-8. Windows hosts pass paths in
// the active code page, which are converted.
std::string fileUrl(const char* hostPath);

// Text the host passes (the title) in UTF-8, as the muxers store it: converted from the
// active code page on Windows, as it comes elsewhere.
std::string hostTextToUtf8(const char* hostText);

#if !defined(_WIN32)
// open(2) that does not wait for a FIFO's other end: a FIFO nobody reads fails at once
// with ENXIO instead of blocking the caller for good. The descriptor returned blocks as
// usual. -1 with errno on failure.
int openWithoutWaiting(const char* hostPath, int flags, unsigned mode = 0);

// How long an output FIFO's writer waits for a reader.
inline constexpr int kFifoReaderWaitMilliseconds = 5000;
// openWithoutWaiting on a FIFO, tried again until a reader has the other end or
// milliseconds have passed (then -1 with ENXIO).
int openWaitingForReader(const char* hostPath, int flags, int milliseconds);

// While alive (and active), a write of this thread to a pipe whose reader is gone fails
// with EPIPE instead of raising SIGPIPE, whose default action ends the host.
class PipeWritesWithoutSignal {
public:
    explicit PipeWritesWithoutSignal(bool active);
    ~PipeWritesWithoutSignal();
    PipeWritesWithoutSignal(const PipeWritesWithoutSignal&) = delete;
    PipeWritesWithoutSignal& operator=(const PipeWritesWithoutSignal&) = delete;

private:
    bool active_;
    bool wasPending_ = false;  // raised before: the host's, left to it
    sigset_t previous_;
};
#else
// Windows has no SIGPIPE.
class PipeWritesWithoutSignal {
public:
    explicit PipeWritesWithoutSignal(bool) {}
};
#endif

}  // namespace mp4w::platform

#include <functional>
#include <mutex>
#if !defined(_WIN32)
#include <condition_variable>
#endif

namespace mp4w::platform {

#if defined(_WIN32)
// The lock and condition variable of the library's threads, Windows' own (a slim lock and
// a condition variable). libstdc++'s std::mutex and std::condition_variable go through
// winpthreads here, which gives every thread that waits on one a thread handle and an
// event that a host's thread keeps after the DLL is unloaded. Used with std::unique_lock
// and std::lock_guard like std::mutex.
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;
    void* native() noexcept { return &lock_; }

private:
    void* lock_ = nullptr;  // an SRWLOCK, which is one pointer, all zero when free
};

class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;
    void wait(std::unique_lock<Mutex>& lock) noexcept;
    template <class Predicate>
    void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
        while (!ready()) wait(lock);
    }
    void notify_one() noexcept;
    void notify_all() noexcept;

private:
    void* variable_ = nullptr;  // a CONDITION_VARIABLE, likewise one pointer
};
#else
using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;
#endif

// A thread of the library's own: it blocks every signal, keeps the library loaded until
// it has ended, and is never joined.
class WorkerThread {
public:
    WorkerThread() = default;
    ~WorkerThread();  // forgets the thread; never waits for it
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs body on a new thread named name (at most 15 characters, Linux); false when
    // no thread can be started.
    bool start(std::function<void()> body, const char* name);
    // Whether the thread ended while it was expected to run: Windows ends every other
    // thread of an exiting process before the libraries' unload notifications.
    bool gone() const;
    // Lets go of a thread that is leaving on its own and will not be asked about (its
    // Windows handle, which an object that is never freed would otherwise keep).
    void forget();

private:
#if defined(_WIN32)
    void* handle_ = nullptr;
#endif
};

// Whether the system may end the library's threads in the middle of their work: Windows
// does, when the process exits, before the libraries' unload notifications.
#if defined(_WIN32)
inline constexpr bool kThreadsMayBeEnded = true;
#else
inline constexpr bool kThreadsMayBeEnded = false;
#endif

// Called once a WorkerThread is gone() before its work is taken over: wine reports a
// thread it ends at process exit as ended before the thread has stopped running (it is
// stopped by a signal, later); Windows only once it has. Waits a few milliseconds on
// Windows, nothing elsewhere.
void letEndedThreadsStop();

// The CPUs this process may run on (its affinity mask, not the calling thread's), at
// least 1.
int usableCpuCount();

// Whether the environment variable name is set to value. On Windows this is the
// process environment, as the host changes it at any time.
bool environmentIs(const char* name, const char* value);

}  // namespace mp4w::platform
