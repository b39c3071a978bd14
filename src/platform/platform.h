// The small layer standing in for the Windows parts: the error message box and
// the process-ending failure.
#pragma once

namespace mp4w::platform {

inline constexpr const char* kErrorCaption = "Error!";

// Shows an error to the user: a modal message box on Windows, one line
// "Error!: <text>" on standard error elsewhere. Returns when it is dismissed.
void showError(const char* text);

// Tests redirect messages here instead of the box; null restores the default.
using MessageSink = void (*)(void* user, const char* caption, const char* text);
void setMessageSink(MessageSink sink, void* user);

// Ends the host process through the standard C exit.
[[noreturn]] void exitProcess(int status);

}  // namespace mp4w::platform

#include <string>

namespace mp4w::platform {

// The FFmpeg URL for a path the host passes: the file protocol only (so a name like
// "http://..." or "pipe:1" stays a file name), in UTF-8. Windows hosts pass paths in
// the active code page, which are converted.
std::string fileUrl(const char* hostPath);

// Text the host passes (the title) in UTF-8, as the muxers store it: converted from the
// active code page on Windows, as it comes elsewhere.
std::string hostTextToUtf8(const char* hostText);

}  // namespace mp4w::platform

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

    // Runs body on a new thread named name (at most 15 characters, Linux); false when
    // no thread can be started.
    bool start(std::function<void()> body, const char* name);
    // Whether the thread ended while it was expected to run: Windows ends every other
    // thread of an exiting process before the libraries' unload notifications.
    bool gone() const;

private:
#if defined(_WIN32)
    void* handle_ = nullptr;
#endif
};

// Whether the environment variable name is set to value. On Windows this is the
// process environment, as the host changes it at any time.
bool environmentIs(const char* name, const char* value);

}  // namespace mp4w::platform
