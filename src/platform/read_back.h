// The output file read again once it is written, to check what reached it. A regular
// file is held open for reading from its creation on, so that the bytes read are the
// file's own even when it has been renamed meanwhile; on Windows, where an open file
// keeps its name, it is read again by its name.
#pragma once

#include <cstdint>
#include <string>

#include "ffmpeg/av_ptr.h"

namespace mp4w::platform {

#if defined(_WIN32)
using ReadBackBytes = IoContextPtr;
#else
using ReadBackBytes = CallbackIoContextPtr;
#endif

class ReadBack {
public:
    ReadBack() = default;
    ~ReadBack() { release(); }
    ReadBack(const ReadBack&) = delete;
    ReadBack& operator=(const ReadBack&) = delete;

    // Right after the writer created hostPath; holds nothing for anything but a regular
    // file, or one this user cannot read. A file already held stays held.
    void hold(const char* hostPath);
    void release();
    // Whether the file can be read again: it is held, or on Windows its name is enough.
    bool readable() const;
    // The file's bytes from its start as FFmpeg's byte stream; url is the file's file: URL
    // and options the protocol's, used where the file is read by its name. 0 or the error.
    [[nodiscard]] int open(const std::string& url, AVDictionary** options, ReadBackBytes& bytes) const;

private:
#if !defined(_WIN32)
    struct Reader {
        int fd = -1;
        int64_t position = 0;  // where the byte stream reads next
    };
    static int read(void* opaque, uint8_t* buffer, int size);
    static int64_t seek(void* opaque, int64_t offset, int whence);

    mutable Reader reader_;  // each byte stream reads it from the start
#endif
};

}  // namespace mp4w::platform
