// Errors shown to the user: the message box on Windows, one line on standard error
// elsewhere.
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
