#include "platform/durable_file.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#if defined(_WIN32)
#include <io.h>

#include "platform/host_path.h"
#else
#include <unistd.h>
#endif

extern "C" {
#include <libavutil/error.h>
}

namespace mp4w::platform {
namespace {

int errorOfLastCall() { return AVERROR(errno != 0 ? errno : EIO); }
int descriptorOrError(int fd) { return fd >= 0 ? fd : errorOfLastCall(); }

// One write call: the count, else a negative error.
[[nodiscard]] long long writeSome(int fd, const uint8_t* data, size_t size) {
#if defined(_WIN32)
    const int wrote = _write(fd, data, static_cast<unsigned>(std::min<size_t>(size, 1u << 30)));
#else
    const ssize_t wrote = ::write(fd, data, size);
#endif
    return wrote >= 0 ? wrote : errorOfLastCall();
}

}  // namespace

#if defined(_WIN32)
int createNewFile(const std::string& hostPath) {
    return descriptorOrError(_wopen(widePath(hostPath.c_str()).c_str(),
                                    _O_RDWR | _O_BINARY | _O_NOINHERIT | _O_CREAT | _O_EXCL,
                                    _S_IREAD | _S_IWRITE));
}
int openExistingFile(const std::string& hostPath) {
    return descriptorOrError(_wopen(widePath(hostPath.c_str()).c_str(), _O_RDWR | _O_BINARY | _O_NOINHERIT));
}
int openForSync(const std::string& hostPath) {
    // FlushFileBuffers needs a handle that may write; nothing is written through it.
    return descriptorOrError(_wopen(widePath(hostPath.c_str()).c_str(), _O_WRONLY | _O_BINARY | _O_NOINHERIT));
}
bool isRegularFile(int fd) {
    struct _stat64 info {};
    return _fstat64(fd, &info) == 0 && (info.st_mode & _S_IFREG) != 0;
}
int readSome(int fd, void* data, unsigned size) {
    const int got = _read(fd, data, size);
    return got >= 0 ? got : errorOfLastCall();
}
int emptyFile(int fd) {
    const errno_t error = _chsize_s(fd, 0);
    return error == 0 ? 0 : AVERROR(error);
}
int syncToDisk(int fd) { return _commit(fd) == 0 ? 0 : errorOfLastCall(); }
void closeFile(int fd) { _close(fd); }
void removeFile(const std::string& hostPath) { _wunlink(widePath(hostPath.c_str()).c_str()); }
#else
int createNewFile(const std::string& hostPath) {
    return descriptorOrError(::open(hostPath.c_str(), O_RDWR | O_CLOEXEC | O_CREAT | O_EXCL | O_NOFOLLOW, 0666));
}
int openExistingFile(const std::string& hostPath) {
    return descriptorOrError(::open(hostPath.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
}
int openForSync(const std::string& hostPath) {
    return descriptorOrError(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
}
bool isRegularFile(int fd) {
    struct stat info {};
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}
int readSome(int fd, void* data, unsigned size) {
    const ssize_t got = ::read(fd, data, size);
    return got >= 0 ? static_cast<int>(got) : errorOfLastCall();
}
int emptyFile(int fd) { return ftruncate(fd, 0) == 0 ? 0 : errorOfLastCall(); }
int syncToDisk(int fd) {
#if defined(__APPLE__)
    const int synced = fsync(fd);
#else
    const int synced = fdatasync(fd);
#endif
    return synced == 0 ? 0 : errorOfLastCall();
}
void closeFile(int fd) { ::close(fd); }
void removeFile(const std::string& hostPath) { ::unlink(hostPath.c_str()); }
#endif

int writeAll(int fd, const uint8_t* data, size_t size) {
    size_t at = 0;
    while (at < size) {
        const long long wrote = writeSome(fd, data + at, size - at);
        if (wrote == AVERROR(EINTR)) continue;
        if (wrote < 0) return static_cast<int>(wrote);
        if (wrote == 0) return AVERROR(ENOSPC);
        at += static_cast<size_t>(wrote);
    }
    return 0;
}

}  // namespace mp4w::platform
