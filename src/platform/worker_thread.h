// The library's own threads: never joined, blocking every signal, keeping the library
// loaded while they run.
#pragma once

#include <functional>

namespace mp4w::platform {

// A thread of the library's own: it blocks every signal, keeps the library loaded until
// it has ended, and is never joined.
class WorkerThread {
public:
    WorkerThread() = default;
    ~WorkerThread();  // forgets the thread; never waits for it
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Runs body on a new thread named name (at most 15 characters, Linux): 0, or a
    // negative error (FFmpeg's AVERROR numbering: minus the errno) when no thread can be
    // started.
    [[nodiscard]] int start(std::function<void()> body, const char* name);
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

}  // namespace mp4w::platform
