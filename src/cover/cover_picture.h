// The 160x120 JPEG cover picture of a video, cut in one call that uses no handle and
// keeps nothing between calls.
#pragma once

namespace mp4w::cover {

// Writes outputFile as the cover of inputFile's first video stream at about seconds from
// its start. 0 once the whole JPEG reached the file, -1 otherwise.
[[nodiscard]] int generateCover(const char* inputFile, int seconds, const char* outputFile);

}  // namespace mp4w::cover
