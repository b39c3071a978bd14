// Which file a path names, as the system knows it, so that two spellings or links of
// one file compare equal.
#pragma once

#include <cstdint>

#if !defined(_WIN32)
struct stat;
#endif

namespace mp4w::platform {

// Device and inode, or volume and file index.
struct FileIdentity {
    bool known = false;
    uint64_t device = 0;
    uint64_t file = 0;

    bool sameAs(const FileIdentity& other) const {
        return known && other.known && device == other.device && file == other.file;
    }
};

// The file hostPath names now; unknown when it does not exist or cannot be examined.
FileIdentity identifyFile(const char* hostPath);

// The identity of a file already open: from its status, or from its Windows handle.
#if defined(_WIN32)
FileIdentity identityOfHandle(void* file);
#else
FileIdentity identityOfStatus(const struct ::stat& status);
#endif

}  // namespace mp4w::platform
