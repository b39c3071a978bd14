/*
 * Host text is converted on Windows by way of UTF-16, and elsewhere its bytes pass through
 * unchanged. hostTextToUtf8 and fileUrl take null as empty text, so a null path gives just
 * "file:".
 */
#include "platform/host_path.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace mp4w::platform {

#if defined(_WIN32)
std::wstring widePath(const char* hostPath) {
    // With -1 the count includes the terminator: "abc" gives 4 and an empty text 1, so 0 means
    // failure.
    const int length = MultiByteToWideChar(CP_ACP, 0, hostPath, -1, nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, hostPath, -1, wide.data(), length) != length) return std::wstring();
    wide.resize(static_cast<size_t>(length - 1));
    return wide;
}

namespace {
std::string activeCodePageToUtf8(const char* text) {
    const std::wstring wide = widePath(text);
    // Empty stands for an empty text or a failed conversion; in both cases the caller gets the
    // input bytes back.
    if (wide.empty()) return text;
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (length <= 0) return text;
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.c_str(), -1, utf8.data(), length, nullptr, nullptr);
    utf8.resize(static_cast<size_t>(length - 1));
    return utf8;
}
}  // namespace
#endif

std::string hostTextToUtf8(const char* hostText) {
#if defined(_WIN32)
    return activeCodePageToUtf8(hostText != nullptr ? hostText : "");
#else
    return hostText != nullptr ? hostText : "";
#endif
}

std::string fileUrl(const char* hostPath) {
#if defined(_WIN32)
    return "file:" + activeCodePageToUtf8(hostPath != nullptr ? hostPath : "");
#else
    return std::string("file:") + (hostPath != nullptr ? hostPath : "");
#endif
}

}  // namespace mp4w::platform
