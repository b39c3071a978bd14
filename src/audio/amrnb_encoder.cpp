/*
 * Encodes 8000 Hz mono speech one frame at a time, holding at most one finished packet between
 * calls. After a successful open, sendFrame encodes straight into the pending buffer and
 * receivePacket must empty it before the next send. A null frame only sets the flushing flag,
 * since no samples are buffered here.
 */
#include "audio/amrnb_encoder.h"

#include <array>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <opencore-amrnb/interf_enc.h>
}

namespace mp4w {
namespace {

// Ascending, and indexed by the library's Mode value, so the order must not change.
constexpr std::array<int, 8> kModeBitRates = {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200};

int nearestMode(int bitRate) {
    int best = 0;
    for (int mode = 1; mode < static_cast<int>(kModeBitRates.size()); ++mode) {
        // Strict comparison keeps the lower mode on a tie: 4950 is 200 from both 4750 and 5150 and
        // gives 4750. The 64-bit difference cannot overflow.
        if (std::llabs(int64_t{kModeBitRates[mode]} - bitRate) <
            std::llabs(int64_t{kModeBitRates[best]} - bitRate)) {
            best = mode;
        }
    }
    return best;
}

}  // namespace

AmrNbEncoder::~AmrNbEncoder() {
    if (state_ != nullptr) Encoder_Interface_exit(state_);
}

int AmrNbEncoder::nearestBitRate(int bitRate) { return kModeBitRates[nearestMode(bitRate)]; }

int AmrNbEncoder::open(AVCodecContext* cc) {
    if (cc->sample_rate != kSampleRate || cc->ch_layout.nb_channels != 1) {
        return AVERROR(EINVAL);
    }
    state_ = Encoder_Interface_init(0);
    if (state_ == nullptr) return AVERROR(ENOMEM);
    mode_ = nearestMode(static_cast<int>(cc->bit_rate));
    cc->bit_rate = kModeBitRates[mode_];
    cc->frame_size = kFrameSize;
    cc->sample_fmt = AV_SAMPLE_FMT_S16;
    cc->time_base = AVRational{1, kSampleRate};
    return 0;
}

int AmrNbEncoder::sendFrame(const AVFrame* frame) {
    if (state_ == nullptr) return AVERROR(EINVAL);
    if (flushing_) return AVERROR_EOF;
    // Refuses the null frame too, so the stream cannot end while a packet waits.
    if (pending_) return AVERROR(EAGAIN);
    if (frame == nullptr) {
        flushing_ = true;
        return 0;
    }
    if (frame->nb_samples > kFrameSize) return AVERROR(EINVAL);
    // A short last frame is padded with silence.
    int16_t speech[kFrameSize] = {};
    std::memcpy(speech, frame->data[0], sizeof(int16_t) * frame->nb_samples);
    const int size = Encoder_Interface_Encode(state_, static_cast<Mode>(mode_), speech,
                                              pendingData_, 0);
    if (size <= 0) return AVERROR_EXTERNAL;
    pendingSize_ = size;
    pendingPts_ = frame->pts;
    pending_ = true;
    return 0;
}

int AmrNbEncoder::receivePacket(AVPacket* packet) {
    if (!pending_) return flushing_ ? AVERROR_EOF : AVERROR(EAGAIN);
    const int result = av_new_packet(packet, pendingSize_);
    // The packet stays pending when allocation fails, so the call can be repeated.
    if (result < 0) return result;
    std::memcpy(packet->data, pendingData_, pendingSize_);
    packet->pts = pendingPts_;
    packet->dts = pendingPts_;
    // A full 160 even for a short last frame, because the padding was encoded with it.
    packet->duration = kFrameSize;
    packet->flags |= AV_PKT_FLAG_KEY;
    pending_ = false;
    return 0;
}

}  // namespace mp4w
