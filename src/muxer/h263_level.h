// The H.263 level in the MOV-family sample description.
#pragma once

#include <string>

#include "context/av_ptr.h"

namespace mp4w {

// FFmpeg's MOV-family muxers write level 10 into the H.263 sample description (d263)
// whatever the stream. Once the trailer is written, this writes the given level over it
// in the finished file at url, through the muxer's own byte stream. Returns 0, or a
// negative error when the file could not be read or written; a file without the box is
// left as it is.
int signalH263Level(AVFormatContext* formatContext, const std::string& url, int level);

}  // namespace mp4w
