// What a ticket carries from the picture intake to the video encoder: the only thing the
// host's side and the encoder's side of the video share.
#pragma once

#include <cstdint>

#include "ffmpeg/av_ptr.h"

namespace mp4w {

// The most repeats of one picture a ticket carries: a slideshow's picture, repeated
// thousands of times, goes on in as many tickets as it needs, encoded as they are made.
inline constexpr int kRepeatsPerWork = 32;

// One picture's encoder work: taken on the host's thread, encoded on the encoder's.
struct VideoWork {
    FramePtr frame;        // the picture in a frame of the library's own; null: none
    int count = 0;         // how often the rate conversion encodes it
    int64_t firstPts = 0;  // the time stamp of the first of them
    bool endOfStream = false;  // then drain the encoder
};

}  // namespace mp4w
