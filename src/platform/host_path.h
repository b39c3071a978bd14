// What the host passes as text: paths and the title, in the active code page on Windows.
#pragma once

#include <string>

namespace mp4w::platform {

// The FFmpeg URL for a path the host passes: the file protocol only (so a name like
// "http://..." or "pipe:1" stays a file name), in UTF-8. Windows hosts pass paths in
// the active code page, which are converted.
std::string fileUrl(const char* hostPath);

// Text the host passes (the title) in UTF-8, as the muxers store it: converted from the
// active code page on Windows, as it comes elsewhere.
std::string hostTextToUtf8(const char* hostText);

#if defined(_WIN32)
// A path the host passes, for Windows' wide-character calls: converted from the active
// code page; empty when it cannot be.
std::wstring widePath(const char* hostPath);
#endif

}  // namespace mp4w::platform
