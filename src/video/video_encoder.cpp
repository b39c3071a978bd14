// The video encoder: its fixed parameter set, its stream, and every picture of a ticket
// encoded into packets.
#include "video/video_encoder.h"

#include <algorithm>
#include <climits>
#include <cstdint>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "common/encoder_errors.h"
#include "common/global_header.h"
#include "common/log_level.h"
#include "common/numberings.h"

namespace mp4w {
namespace {

// The slowest output rate taken: one frame an hour. The MPEG-4 encoder counts whole
// seconds between pictures in its headers, and the MOV family stores a frame's
// duration in 32 bits of a clock of at least 10000 ticks per second.
constexpr int64_t kMaxFrameSeconds = 3600;

// FFmpeg's MPEG video encoders start each picture in a buffer of 10000 bytes and 64 per
// macroblock and grow it while they write; when growing fails (out of memory) the
// picture is cut off, logged as "encoded frame too large", with no error returned. A cut
// packet is at least this buffer less the most one macroblock may take.
constexpr int kFirstBufferBytes = 10000, kFirstBufferBytesPerMacroblock = 64;
constexpr int kMostMacroblockBytes = 30 * 16 * 16 * 3 / 8 + 120;

// A rate-control buffer of one second at the rate (at least two frames), starting a
// fifth full, with the rate as the most any stretch may take. Measured on 3 s clips,
// noise, a cut every second and films: the average at most 0.1% above the rate and no
// second above 1.22x it, at 0.1-0.7 dB of PSNR against files that took 10-95% more than
// the rate; a fuller start or a smaller buffer let short clips run 3-7% over. Rates too
// large for FFmpeg's int fields are left to the average alone.
void limitRate(AVCodecContext* cc, int bitRate, int timeBaseDen, int timeBaseNum) {
    if (bitRate <= 0) return;
    const int64_t twoFrames = av_rescale_rnd(bitRate, int64_t{2} * timeBaseNum, timeBaseDen, AV_ROUND_UP);
    const int64_t buffer = std::max<int64_t>(bitRate, twoFrames);
    if (buffer > INT_MAX) return;
    // One bit a second above the average: FFmpeg's MPEG video encoders call a maximum equal
    // to it "impossible" in an info line at every open, which a host would see.
    cc->rc_max_rate = int64_t{bitRate} + 1;
    cc->rc_buffer_size = static_cast<int>(buffer);
    cc->rc_initial_buffer_occupancy = static_cast<int>(buffer / 5);
    // FFmpeg's default tolerance (4 Mbit) lets the average drift for seconds.
    cc->bit_rate_tolerance = bitRate;
}

}  // namespace

bool VideoEncoder::isVideoKind(int codecKind) {
    return codecKind == static_cast<int>(CodecKind::Mpeg4) ||
           codecKind == static_cast<int>(CodecKind::H263);
}

bool VideoEncoder::takesTimeBase(int timeBaseDen, int timeBaseNum) {
    return timeBaseDen > 0 && timeBaseNum > 0 &&
           int64_t{timeBaseNum} <= kMaxFrameSeconds * timeBaseDen;
}

int VideoEncoder::open(int codecKind, int bitRate, int timeBaseDen, int timeBaseNum,
                       int codecFlags, int width, int height, bool rateLimit) {
    // A size no encoder takes (FFmpeg's own picture size bound, which the encoder would
    // apply) is refused before anything is worked out from it.
    const int64_t widthBound = int64_t{8} * width + 1024;
    if (width <= 0 || height <= 0 || widthBound >= INT_MAX ||
        widthBound * (int64_t{height} + 128) >= INT_MAX) {
        return AVERROR(EINVAL);
    }
    const AVCodecID codecId =
        codecKind == static_cast<int>(CodecKind::H263) ? AV_CODEC_ID_H263 : AV_CODEC_ID_MPEG4;
    const AVCodec* codec = avcodec_find_encoder(codecId);
    if (codec == nullptr) return AVERROR_ENCODER_NOT_FOUND;
    EncoderContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return AVERROR(ENOMEM);
    AVCodecContext* cc = context.get();
    cc->codec_type = AVMEDIA_TYPE_VIDEO;
    cc->codec_id = codecId;
    cc->bit_rate = bitRate;
    cc->time_base = AVRational{timeBaseNum, timeBaseDen};
    cc->width = width;
    cc->height = height;
    cc->flags |= codecFlags | AV_CODEC_FLAG_BITEXACT;
    cc->mb_decision = FF_MB_DECISION_RD;
    cc->pix_fmt = AV_PIX_FMT_YUV420P;
    cc->max_b_frames = 0;
    if (rateLimit) limitRate(cc, bitRate, timeBaseDen, timeBaseNum);
    if (const int opened = avcodec_open2(cc, codec, nullptr); opened < 0) return opened;
    PacketPtr packet(av_packet_alloc());
    if (!packet) return AVERROR(ENOMEM);

    codecContext_ = std::move(context);
    packet_ = std::move(packet);
    settings_ = Settings{codecKind, bitRate, timeBaseDen, timeBaseNum, codecFlags, width, height, rateLimit};
    const int64_t macroblocks = int64_t{(width + 15) / 16} * ((height + 15) / 16);
    largePacket_ = static_cast<int>(std::min<int64_t>(
        INT_MAX, kFirstBufferBytes + kFirstBufferBytesPerMacroblock * macroblocks - kMostMacroblockBytes - 500));
    failed_ = false;
    return 0;
}

int VideoEncoder::restart() {
    VideoEncoder fresh;
    if (const int opened = openFresh(fresh); opened < 0) {
        failed_ = true;  // a stream that gets nothing more
        return opened;
    }
    (void)codecContext_.release();  // never freed: its ended thread left it half-updated
    (void)packet_.release();        // the ended thread may have been filling it
    codecContext_ = std::move(fresh.codecContext_);
    packet_ = std::move(fresh.packet_);
    return 0;
}

int VideoEncoder::addStream(StreamMaker& streams, AVRational frameRate) {
    const int index = streams.addStream(0, codecContext_.get(), frameRate);
    if (index < 0) return index;
    streamIndex_ = index;
    return 0;
}

int VideoEncoder::encode(VideoWork& work, PacketSink& sink) {
    // A failed picture loses itself only: the encoder takes the next one, except once it
    // cannot go on; then every later picture is lost.
    int firstError = 0;
    auto note = [&](int error) {
        if (error >= 0) return;
        if (firstError == 0) firstError = error;
        if (encoderCannotGoOn(error)) {
            failed_ = true;
        } else if (error != AVERROR_INVALIDDATA) {
            // FFmpeg's MPEG video encoders keep half-made pictures after a failed call
            // (out of memory) and assert on the next one; a picture cut short leaves
            // them whole.
            stale_ = true;
        }
    };
    // A repeated picture is the same frame encoded again with the next time stamp.
    for (int i = 0; i < work.count && work.frame && !failed_; ++i) {
        if (stale_ && renew() < 0) failed_ = true;
        if (failed_) break;
        work.frame->pts = work.firstPts + i;
        note(encodeFrame(work.frame.get(), sink));
    }
    if (failed_ && work.count > 0 && work.frame && firstError == 0) firstError = AVERROR_EOF;
    // A stale encoder holds nothing back worth the risk: these encoders have no delay.
    if (work.endOfStream && !failed_ && !stale_) note(encodeFrame(nullptr, sink));
    work = VideoWork{};  // the picture's buffer goes back to the pool
    return firstError;
}

// A fresh encoder of the same settings in place of a stale one, starting on a key
// picture: 0, or a negative error when none can take over.
int VideoEncoder::renew() {
    VideoEncoder fresh;
    if (const int opened = openFresh(fresh); opened < 0) return opened;
    codecContext_ = std::move(fresh.codecContext_);
    packet_ = std::move(fresh.packet_);
    stale_ = false;
    return 0;
}

// Opens fresh with this encoder's settings: 0, or a negative error when it does not open
// or its global header is not the one the file has.
int VideoEncoder::openFresh(VideoEncoder& fresh) const {
    const Settings& s = settings_;
    if (!codecContext_) return AVERROR(EINVAL);
    const int opened = fresh.open(s.codecKind, s.bitRate, s.timeBaseDen, s.timeBaseNum, s.codecFlags, s.width,
                                  s.height, s.rateLimit);
    if (opened < 0) return opened;
    return sameGlobalHeader(*codecContext_, *fresh.codecContext_) ? 0 : AVERROR(EINVAL);
}

// Sends one frame (null: the end of the stream) and hands on every packet it yields.
// 0, or the encoder's error.
int VideoEncoder::encodeFrame(const AVFrame* frame, PacketSink& sink) {
    AVCodecContext* cc = codecContext_.get();
    AVPacket* packet = packet_.get();
    auto receiveAll = [&] {
        int received;
        while ((received = avcodec_receive_packet(cc, packet)) == 0) {
            // Each picture lasts one frame; FFmpeg 5.1's encoders leave the duration 0 and
            // the track would come out one frame short.
            if (packet->duration == 0) packet->duration = 1;
            packet->time_base = cc->time_base;
            packet->stream_index = streamIndex_;
            // A picture cut short still goes to the file, and is the call's loss.
            const bool lost = packet->size >= largePacket_ && cutShort(*packet);
            sink.writePacket(packet);
            if (lost) return AVERROR_INVALIDDATA;
        }
        return received == AVERROR(EAGAIN) || received == AVERROR_EOF ? 0 : received;
    };
    int sent = avcodec_send_frame(cc, frame);
    // Packets left behind by a failed call are taken first.
    if (sent == AVERROR(EAGAIN) && receiveAll() == 0) sent = avcodec_send_frame(cc, frame);
    if (sent < 0) return sent;
    return receiveAll();
}

// Whether a large packet does not decode whole: decoded alone by a decoder that stops
// at the first damage (a predicted picture is decoded against grey, which its syntax
// does not depend on). True as well when no decoder can be had to tell.
bool VideoEncoder::cutShort(const AVPacket& packet) const {
    const AVCodecContext* cc = codecContext_.get();
    const AVCodec* codec = avcodec_find_decoder(cc->codec_id);
    if (codec == nullptr) return true;
    CodecContextPtr decoder(avcodec_alloc_context3(codec));
    if (!decoder) return true;
    decoder->width = cc->width;
    decoder->height = cc->height;
    decoder->thread_count = 1;
    decoder->err_recognition = AV_EF_EXPLODE | AV_EF_BITSTREAM | AV_EF_BUFFER;
    decoder->log_level_offset = AV_LOG_TRACE;  // its findings are the call's loss, reported as such
    if (cc->extradata_size > 0) {
        decoder->extradata = static_cast<uint8_t*>(av_mallocz(static_cast<size_t>(cc->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
        if (decoder->extradata == nullptr) return true;
        std::copy_n(cc->extradata, cc->extradata_size, decoder->extradata);
        decoder->extradata_size = cc->extradata_size;
    }
    const PacketPtr copy(av_packet_clone(&packet));
    const FramePtr picture(av_frame_alloc());
    if (!copy || !picture || avcodec_open2(decoder.get(), codec, nullptr) < 0 ||
        avcodec_send_packet(decoder.get(), copy.get()) < 0) {
        return true;
    }
    const int decoded = avcodec_receive_frame(decoder.get(), picture.get());
    return decoded < 0 && decoded != AVERROR(EAGAIN);
}

}  // namespace mp4w
