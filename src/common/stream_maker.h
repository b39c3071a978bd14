// How an encoder joins the file once it is open: the muxer makes the stream.
#pragma once

#include "ffmpeg/av_ptr.h"

namespace mp4w {

class StreamMaker {
public:
    // A new stream with the given id, the encoder's parameters and time base, and the
    // frame rate readers show (0/0: none). Returns its index, or a negative error with
    // nothing added.
    [[nodiscard]] virtual int addStream(int id, const AVCodecContext* encoder, AVRational frameRate) = 0;

protected:
    ~StreamMaker() = default;
};

}  // namespace mp4w
