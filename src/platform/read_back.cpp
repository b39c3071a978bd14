/*
 * Reads a written file back as an FFmpeg byte stream. Except on Windows, hold() keeps a descriptor
 * and open() wraps it in read and seek callbacks that work on reader_, so the streams of one
 * object share a single position: use them one after another, and keep the object alive and
 * holding the file while one is in use. On Windows nothing is held and open() goes by the URL.
 */
#include "platform/read_back.h"

#if !defined(_WIN32)
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mp4w::platform {

#if !defined(_WIN32)

void ReadBack::hold(const char* hostPath) {
    if (reader_.fd >= 0) return;
    // Without O_NONBLOCK, opening a FIFO would wait for a writer; fstat then drops whatever is not
    // a regular file.
    reader_.fd = ::open(hostPath, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat status;
    if (reader_.fd >= 0 && (::fstat(reader_.fd, &status) != 0 || !S_ISREG(status.st_mode))) release();
}

void ReadBack::release() {
    if (reader_.fd >= 0) ::close(reader_.fd);
    reader_.fd = -1;
}

bool ReadBack::readable() const { return reader_.fd >= 0; }

int ReadBack::open(const std::string&, AVDictionary**, ReadBackBytes& bytes) const {
    reader_.position = 0;
    constexpr int kBufferSize = 32768;
    auto* buffer = static_cast<uint8_t*>(av_malloc(kBufferSize));
    if (buffer == nullptr) return AVERROR(ENOMEM);
    bytes.reset(avio_alloc_context(buffer, kBufferSize, 0, &reader_, &ReadBack::read, nullptr, &ReadBack::seek));
    if (!bytes) {
        // No context took the buffer over, so it is still this function's to free.
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    return 0;
}

int ReadBack::read(void* opaque, uint8_t* buffer, int size) {
    auto* self = static_cast<Reader*>(opaque);
    ssize_t got;
    do {
        // pread leaves the descriptor's own offset alone, so position is the one place that says
        // what comes next.
        got = ::pread(self->fd, buffer, static_cast<size_t>(size), self->position);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(errno);
    if (got == 0) return AVERROR_EOF;
    self->position += got;
    return static_cast<int>(got);
}

int64_t ReadBack::seek(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<Reader*>(opaque);
    struct stat status;
    if (::fstat(self->fd, &status) != 0) return AVERROR(errno);
    // AVSEEK_FORCE is a flag that may be added to whence. AVSEEK_SIZE asks for the size and moves
    // nothing.
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return status.st_size;
        case SEEK_SET: self->position = offset; break;
        case SEEK_CUR: self->position += offset; break;
        case SEEK_END: self->position = status.st_size + offset; break;
        default: return AVERROR(EINVAL);
    }
    return self->position;
}

#else

void ReadBack::hold(const char*) {}
void ReadBack::release() {}
bool ReadBack::readable() const { return true; }

int ReadBack::open(const std::string& url, AVDictionary** options, ReadBackBytes& bytes) const {
    AVIOContext* raw = nullptr;
    const int result = avio_open2(&raw, url.c_str(), AVIO_FLAG_READ, nullptr, options);
    if (result < 0) return result;
    bytes.reset(raw);
    return 0;
}

#endif

}  // namespace mp4w::platform
