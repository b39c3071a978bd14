// A one-line description of a written file, read back with FFmpeg as a player would.
#pragma once

#include <optional>
#include <string>

namespace cli {

// "mpeg4 320x240 29.97 fps + aac 24000 Hz stereo, 10.01 s, 1234567 bytes, title "T"";
// nothing when the file cannot be read back.
std::optional<std::string> describeFile(const std::string& path);

}  // namespace cli
