#include "platform/output_file.h"

#if defined(_WIN32)
#include <windows.h>

#include <string>

#include "platform/host_path.h"
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/durable_file.h"
#include "platform/fifo.h"
#endif

extern "C" {
#include <libavutil/error.h>
}

namespace mp4w::platform {
#if defined(_WIN32)
namespace {
[[nodiscard]] int writeAll(HANDLE file, const uint8_t* data, size_t size);
}  // namespace
#endif

#if defined(_WIN32)

int writeWholeFile(const char* hostPath, const uint8_t* data, size_t size,
                   const FileIdentity& protect) {
    const std::wstring path = widePath(hostPath);
    if (path.empty()) return AVERROR(EINVAL);
    bool created = true;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        created = false;
        // Opened without truncating, so a file that turns out to be the input keeps its bytes.
        file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) return AVERROR(EIO);
    if (identityOfHandle(file).sameAs(protect)) {
        CloseHandle(file);
        return AVERROR(EINVAL);
    }
    int result = 0;
    if (!created && GetFileType(file) == FILE_TYPE_DISK && !SetEndOfFile(file)) result = AVERROR(EIO);
    if (result == 0) result = writeAll(file, data, size);
    if (!CloseHandle(file) && result == 0) result = AVERROR(EIO);
    if (result < 0 && created) DeleteFileW(path.c_str());
    return result;
}

#else

int writeWholeFile(const char* hostPath, const uint8_t* data, size_t size,
                   const FileIdentity& protect) {
    bool created = true;
    int fd = ::open(hostPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        // Opened without truncating, so a file that turns out to be the input keeps its bytes;
        // and without waiting, so a FIFO nobody reads fails at once.
        const int opened = openWithoutWaiting(hostPath, O_WRONLY | O_CLOEXEC, fd);
        if (opened < 0) return opened;
    }
    if (fd < 0) return AVERROR(errno);
    struct stat status;
    int result = ::fstat(fd, &status) == 0 ? 0 : AVERROR(errno);
    if (result == 0 && identityOfStatus(status).sameAs(protect)) {
        ::close(fd);
        return AVERROR(EINVAL);
    }
    // Devices and pipes cannot be truncated; they just take the bytes.
    if (result == 0 && !created && S_ISREG(status.st_mode) && ::ftruncate(fd, 0) != 0) result = AVERROR(errno);
    {
        // A FIFO whose reader leaves fails the write, as it does the muxer's.
        const PipeWritesWithoutSignal quiet(result == 0 && S_ISFIFO(status.st_mode));
        if (result == 0) result = writeAll(fd, data, size);
    }
    if (::close(fd) != 0 && result == 0) result = AVERROR(errno);
    if (result < 0 && created) ::unlink(hostPath);
    return result;
}

#endif

#if defined(_WIN32)
namespace {

int writeAll(HANDLE file, const uint8_t* data, size_t size) {
    while (size > 0) {
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return AVERROR(EIO);
        data += written;
        size -= written;
    }
    return 0;
}

}  // namespace
#endif

}  // namespace mp4w::platform
