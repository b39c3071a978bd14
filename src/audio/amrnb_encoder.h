// AMR-NB through libopencore-amrnb, behind the same send/receive calls as a
// libavcodec encoder (Debian's libavcodec has no AMR-NB encoder of its own).
#pragma once

#include <cstdint>

#include "ffmpeg/av_ptr.h"

namespace mp4w {

class AmrNbEncoder {
public:
    static constexpr int kSampleRate = 8000;
    static constexpr int kFrameSize = 160;

    AmrNbEncoder() = default;
    ~AmrNbEncoder();
    AmrNbEncoder(const AmrNbEncoder&) = delete;
    AmrNbEncoder& operator=(const AmrNbEncoder&) = delete;

    // The bit rate of the mode nearest to bitRate (4750 ... 12200 bit/s).
    static int nearestBitRate(int bitRate);

    // Opens the encoder for the parameters in cc (8000 Hz mono only, anything else is
    // refused with a negative result) and completes cc as an opened encoder would:
    // frame size, sample format, time base, the bit rate of the chosen mode.
    [[nodiscard]] int open(AVCodecContext* cc);

    // As avcodec_send_frame / avcodec_receive_packet: one packet per 160-sample frame
    // in storage format (frame header byte first); a null frame ends the stream.
    [[nodiscard]] int sendFrame(const AVFrame* frame);
    [[nodiscard]] int receivePacket(AVPacket* packet);

private:
    void* state_ = nullptr;
    int mode_ = 0;
    bool flushing_ = false;
    bool pending_ = false;
    int64_t pendingPts_ = 0;
    int pendingSize_ = 0;
    uint8_t pendingData_[64] = {};
};

}  // namespace mp4w
