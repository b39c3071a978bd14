// The files a recording keeps on the disk as it goes: the recovery file, made, read
// back, written and synced, and the data file, synced. On descriptors of the C runtime;
// each call gives a descriptor, a count or 0, else a negative error (FFmpeg's AVERROR
// numbering: minus the errno).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mp4w::platform {

// Creates hostPath to read and write, where no file (nor, outside Windows, a link) of
// that name exists: AVERROR(EEXIST) where one does.
[[nodiscard]] int createNewFile(const std::string& hostPath);
// Opens the existing file hostPath to read and write, not through a link.
[[nodiscard]] int openExistingFile(const std::string& hostPath);
// Opens hostPath for syncToDisk only: nothing is read or written through it.
[[nodiscard]] int openForSync(const std::string& hostPath);

bool isRegularFile(int fd);
// Reads at most size bytes from where the descriptor is: the count, 0 at the end.
[[nodiscard]] int readSome(int fd, void* data, unsigned size);
// Cuts the file to nothing.
[[nodiscard]] int emptyFile(int fd);
// Writes every byte, where the descriptor is: AVERROR(ENOSPC) where the file takes none.
[[nodiscard]] int writeAll(int fd, const uint8_t* data, size_t size);
// Takes the file's data to the disk.
[[nodiscard]] int syncToDisk(int fd);

void closeFile(int fd);
void removeFile(const std::string& hostPath);

}  // namespace mp4w::platform
