/*
 * On each platform identifyFile reaches the file through its path and leaves building the identity
 * to the function that takes an open file's data, so both routes give comparable values. A failure
 * yields a default FileIdentity, whose known is false, so it matches nothing, not even another
 * unknown one.
 */
#include "platform/file_identity.h"

#if defined(_WIN32)
#include <windows.h>

#include <string>

#include "platform/host_path.h"
#else
#include <sys/stat.h>
#endif

namespace mp4w::platform {

#if defined(_WIN32)

FileIdentity identifyFile(const char* hostPath) {
    const std::wstring path = widePath(hostPath);
    if (path.empty()) return FileIdentity{};
    // No access rights asked: only the file's identity is read.
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FileIdentity{};
    const FileIdentity identity = identityOfHandle(file);
    CloseHandle(file);
    return identity;
}

FileIdentity identityOfHandle(void* file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return FileIdentity{};
    // The index comes as two 32-bit halves, widened before the shift: high 1 and low 2 give
    // 0x100000002.
    return FileIdentity{true, info.dwVolumeSerialNumber,
                        (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

#else

FileIdentity identifyFile(const char* hostPath) {
    struct stat status;
    // stat follows symbolic links, so a link gets its target's identity.
    if (::stat(hostPath, &status) != 0) return FileIdentity{};
    return identityOfStatus(status);
}

FileIdentity identityOfStatus(const struct ::stat& status) {
    return FileIdentity{true, static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

#endif

}  // namespace mp4w::platform
