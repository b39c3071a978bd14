// The cover's own file handling: which file a path names, and writing the finished
// JPEG so that a failure leaves nothing behind that the call created.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mp4w::cover {

// A file as the system knows it (device and inode, or volume and file index), so two
// spellings or links of one file compare equal.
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

// Makes size bytes the whole content of hostPath, creating it when it does not exist.
// Refuses, with nothing truncated, when the opened file is protect. On failure the file
// is removed when this call created it. True once every byte reached the file.
bool writeWholeFile(const char* hostPath, const uint8_t* data, size_t size,
                    const FileIdentity& protect);

}  // namespace mp4w::cover
