// Turns one encoder output into a time-stamped packet of the output file.
#pragma once

#include "context/av_ptr.h"

namespace mp4w {

enum class KeyRule { FromEncoder, Always };

// Rescales the packet's time stamps from the encoder's time base to the stream's,
// applies the key rule and hands the packet to the interleaving writer, which takes
// its data. Without a written header the packet is dropped. Returns the writer's
// result, or the byte stream's error: negative when the packet did not reach the file.
int emitPacket(AVFormatContext* formatContext, bool headerWritten, const AVRational& codecTimeBase,
               AVStream* stream, AVPacket* packet, KeyRule keyRule);

}  // namespace mp4w
