// The 160x120 JPEG cover picture of a video, cut in one call that uses no handle and
// keeps nothing between calls.
#pragma once

namespace mp4w::cover {

// Writes outputFile as the cover of inputFile's first video stream at about seconds from
// its start: a picture of a qualifying type, turned the way the stream asks to be shown,
// stretched, converted and encoded through the "mjpeg" muxer. 0 once the whole JPEG
// reached the file, or the error; an output that is the input is refused.
[[nodiscard]] int generateCover(const char* inputFile, int seconds, const char* outputFile);

}  // namespace mp4w::cover
