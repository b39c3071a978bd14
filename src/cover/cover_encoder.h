// The cover's JPEG: the "mjpeg" muxer with its one stream, the JPEG encoder and the
// encoder's picture. The muxer writes into memory, so no file exists until the JPEG is
// complete.
#pragma once

#include <cstdint>
#include <vector>

#include "ffmpeg/av_ptr.h"

namespace mp4w::cover {

class CoverEncoder {
public:
    CoverEncoder() = default;
    CoverEncoder(const CoverEncoder&) = delete;
    CoverEncoder& operator=(const CoverEncoder&) = delete;
    ~CoverEncoder();

    // 0 once the muxer, the encoder and its picture are ready, or the error.
    [[nodiscard]] int prepare();
    // The picture to fill: the cover's size, full-range 4:2:0.
    AVFrame& picture() { return *picture_; }
    // Header, picture() as one JPEG picture, trailer; 0 once all of it came out.
    [[nodiscard]] int encode(std::vector<uint8_t>& jpeg);

private:
    [[nodiscard]] int openEncoder(AVStream* stream);
    [[nodiscard]] int writePicture();

    MuxingContextPtr muxer_;
    CodecContextPtr encoder_;
    FramePtr picture_;
    PacketPtr packet_;
};

}  // namespace mp4w::cover
