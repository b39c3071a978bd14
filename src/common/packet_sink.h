// Where an encoder hands its packets: the list a ticket carries to the muxer, which
// writes them later, on the host's thread.
#pragma once

#include "ffmpeg/av_ptr.h"

namespace mp4w {

class PacketSink {
public:
    // Takes the packet's data. Its time stamps are in packet->time_base (the encoder's),
    // its stream_index and key flag are final.
    virtual void writePacket(AVPacket* packet) = 0;

protected:
    ~PacketSink() = default;
};

}  // namespace mp4w
