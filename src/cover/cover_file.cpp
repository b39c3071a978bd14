#include "cover/cover_file.h"

#if defined(_WIN32)
#include <windows.h>

#include <string>
#else
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fifo.h"
#endif

namespace mp4w::cover {

#if defined(_WIN32)
namespace {

// Hosts pass paths in the active code page.
std::wstring widen(const char* text) {
    // With -1 as the input length the count includes the terminator: "a.jpg" gives 6, and the last
    // resize cuts the string to 5. An empty result stands for both a failed conversion and an
    // empty path, and callers treat it as failure.
    const int length = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    if (length <= 0) return std::wstring();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, text, -1, wide.data(), length) != length) return std::wstring();
    wide.resize(static_cast<size_t>(length - 1));
    return wide;
}

FileIdentity identityOf(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info)) return FileIdentity{};
    return FileIdentity{true, info.dwVolumeSerialNumber,
                        (uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

bool writeAll(HANDLE file, const uint8_t* data, size_t size) {
    while (size > 0) {
        // WriteFile takes a 32-bit count, so big blocks go in pieces of at most 1 GiB: 0x50000000
        // bytes are written as 0x40000000 and then 0x10000000.
        const DWORD chunk = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        if (!WriteFile(file, data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

}  // namespace

FileIdentity identifyFile(const char* hostPath) {
    const std::wstring path = widen(hostPath);
    if (path.empty()) return FileIdentity{};
    // No access rights asked: only the file's identity is read.
    HANDLE file = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return FileIdentity{};
    const FileIdentity identity = identityOf(file);
    CloseHandle(file);
    return identity;
}

bool writeWholeFile(const char* hostPath, const uint8_t* data, size_t size,
                    const FileIdentity& protect) {
    const std::wstring path = widen(hostPath);
    if (path.empty()) return false;
    bool created = true;
    // CREATE_NEW tests and creates in one step, so created reliably says whether this call made
    // the file and may delete it on failure.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_EXISTS) {
        created = false;
        // Opened without truncating, so a file that turns out to be the input keeps its bytes.
        file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    if (file == INVALID_HANDLE_VALUE) return false;
    if (identityOf(file).sameAs(protect)) {
        CloseHandle(file);
        return false;
    }
    bool ok = true;
    // The file pointer is still at 0 after opening, so this empties the old file; without it, a
    // shorter new content would leave the old tail behind.
    if (!created && GetFileType(file) == FILE_TYPE_DISK) ok = SetEndOfFile(file) != 0;
    ok = ok && writeAll(file, data, size);
    if (!CloseHandle(file)) ok = false;
    // Deletion has to follow the close, since the handle does not share delete access. A file that
    // existed before stays, even if it is now empty or half written.
    if (!ok && created) DeleteFileW(path.c_str());
    return ok;
}

#else

namespace {

FileIdentity identityOf(const struct stat& status) {
    return FileIdentity{true, static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
}

bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        // A signal that arrives before any byte is written is no failure, so the same piece is
        // tried again. A short write just moves the loop on.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<size_t>(written);
    }
    return true;
}

}  // namespace

FileIdentity identifyFile(const char* hostPath) {
    struct stat status;
    // stat follows symbolic links, so the identity is that of the target file.
    if (::stat(hostPath, &status) != 0) return FileIdentity{};
    return identityOf(status);
}

bool writeWholeFile(const char* hostPath, const uint8_t* data, size_t size,
                    const FileIdentity& protect) {
    bool created = true;
    int fd = ::open(hostPath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        // Opened without truncating, so a file that turns out to be the input keeps its bytes;
        // and without waiting, so a FIFO nobody reads fails at once.
        fd = platform::openWithoutWaiting(hostPath, O_WRONLY | O_CLOEXEC);
    }
    if (fd < 0) return false;
    struct stat status;
    bool ok = ::fstat(fd, &status) == 0;
    if (ok && identityOf(status).sameAs(protect)) {
        ::close(fd);
        return false;
    }
    // Devices and pipes cannot be truncated; they just take the bytes.
    if (ok && !created && S_ISREG(status.st_mode)) ok = ::ftruncate(fd, 0) == 0;
    {
        // A FIFO whose reader leaves fails the write, as it does the muxer's.
        const platform::PipeWritesWithoutSignal quiet(ok && S_ISFIFO(status.st_mode));
        ok = ok && writeAll(fd, data, size);
    }
    if (::close(fd) != 0) ok = false;
    if (!ok && created) ::unlink(hostPath);
    return ok;
}

#endif

}  // namespace mp4w::cover
