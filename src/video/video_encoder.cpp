// The video encoder: its fixed parameter set, its stream, and every picture of a ticket
// encoded into packets.
#include "video/video_encoder.h"

#include <climits>
#include <cstdint>
#include <cstring>

#include "common/log_level.h"
#include "common/numberings.h"

namespace mp4w {
namespace {

// The slowest output rate taken: one frame an hour. The MPEG-4 encoder counts whole
// seconds between pictures in its headers, and the MOV family stores a frame's
// duration in 32 bits of a clock of at least 10000 ticks per second.
constexpr int64_t kMaxFrameSeconds = 3600;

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
                       int codecFlags, int width, int height) {
    // A size no encoder takes (FFmpeg's own picture size bound, which the encoder would
    // apply) is refused before anything is worked out from it.
    const int64_t widthBound = int64_t{8} * width + 1024;
    if (width <= 0 || height <= 0 || widthBound >= INT_MAX ||
        widthBound * (int64_t{height} + 128) >= INT_MAX) {
        return -1;
    }
    const AVCodecID codecId =
        codecKind == static_cast<int>(CodecKind::H263) ? AV_CODEC_ID_H263 : AV_CODEC_ID_MPEG4;
    const AVCodec* codec = avcodec_find_encoder(codecId);
    if (codec == nullptr) return -1;
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return -1;
    AVCodecContext* cc = context.get();
    quietInfoLines(cc);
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
    if (avcodec_open2(cc, codec, nullptr) < 0) return -1;
    PacketPtr packet(av_packet_alloc());
    if (!packet) return -1;

    codecContext_ = std::move(context);
    packet_ = std::move(packet);
    failed_ = false;
    settings_ = Settings{codecKind, bitRate, timeBaseDen, timeBaseNum, codecFlags, width, height};
    return 0;
}

int VideoEncoder::restart() {
    AVCodecContext* old = codecContext_.release();
    (void)packet_.release();  // the ended thread may have been filling it
    const Settings s = settings_;
    if (old == nullptr || open(s.codecKind, s.bitRate, s.timeBaseDen, s.timeBaseNum, s.codecFlags, s.width,
                               s.height) != 0) {
        codecContext_.reset(old);  // as a stream that gets nothing more
        failed_ = true;
        return -1;
    }
    const AVCodecContext* fresh = codecContext_.get();
    if (fresh->extradata_size != old->extradata_size ||
        (old->extradata_size > 0 &&
         std::memcmp(fresh->extradata, old->extradata, static_cast<size_t>(old->extradata_size)) != 0)) {
        failed_ = true;
        return -1;
    }
    return 0;
}

int VideoEncoder::addStream(StreamMaker& streams, AVRational frameRate) {
    const int index = streams.addStream(0, codecContext_.get(), frameRate);
    if (index < 0) return -1;
    streamIndex_ = index;
    return 0;
}

int VideoEncoder::encode(VideoWork& work, PacketSink& sink) {
    // An encoder that failed once is not fed again: FFmpeg's encoders are not made to go
    // on after a failure (out of memory, say), and the file is lost already.
    if (failed_) {
        work = VideoWork{};
        return 0;
    }
    int error = 0;
    // A repeated picture is the same frame encoded again with the next time stamp.
    for (int i = 0; i < work.count && work.frame && error == 0; ++i) {
        work.frame->pts = work.firstPts + i;
        error = encodeFrame(work.frame.get(), sink);
    }
    if (work.endOfStream && error == 0) error = encodeFrame(nullptr, sink);
    work = VideoWork{};  // the picture's buffer goes back to the pool
    failed_ = error < 0;
    return error;
}

// Sends one frame (null: the end of the stream) and hands on every packet it yields.
// 0, or the encoder's error.
int VideoEncoder::encodeFrame(const AVFrame* frame, PacketSink& sink) {
    AVCodecContext* cc = codecContext_.get();
    const int sent = avcodec_send_frame(cc, frame);
    if (sent < 0) return sent;
    AVPacket* packet = packet_.get();
    int received;
    while ((received = avcodec_receive_packet(cc, packet)) == 0) {
        // Each picture lasts one frame; FFmpeg 5.1's encoders leave the duration 0 and
        // the track would come out one frame short.
        if (packet->duration == 0) packet->duration = 1;
        packet->time_base = cc->time_base;
        packet->stream_index = streamIndex_;
        sink.writePacket(packet);
    }
    return received == AVERROR(EAGAIN) || received == AVERROR_EOF ? 0 : received;
}

}  // namespace mp4w
