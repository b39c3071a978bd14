// The size of every cover, whatever the video's.
#pragma once

namespace mp4w::cover {

inline constexpr int kCoverWidth = 160;
inline constexpr int kCoverHeight = 120;

}  // namespace mp4w::cover
