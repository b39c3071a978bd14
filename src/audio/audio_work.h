// What a ticket carries from the sound intake to the audio encoder: the only thing the
// host's side and the encoder's side of the audio share.
#pragma once

#include <vector>

#include "ffmpeg/av_ptr.h"

namespace mp4w {

// One call's encoder work: whole frames taken on the host's thread, encoded on the
// encoder's.
struct AudioWork {
    std::vector<FramePtr> frames;  // in the encoder's format, each with its time stamp
    bool endOfStream = false;      // then drain the encoder
};

}  // namespace mp4w
