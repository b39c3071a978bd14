// The encoder's side of the video: the codec context and its packets. It runs on the
// video encoder's thread (or the host's, one ticket at a time) and sees only the work a
// ticket carries; it knows nothing of the host's picture.
#pragma once

#include "ffmpeg/av_ptr.h"
#include "common/log_level.h"
#include "common/packet_sink.h"
#include "common/stream_maker.h"
#include "video/video_work.h"

namespace mp4w {

class VideoEncoder {
public:
    VideoEncoder() = default;
    VideoEncoder(VideoEncoder&&) = default;
    VideoEncoder& operator=(VideoEncoder&&) = default;

    static bool isVideoKind(int codecKind);
    // Whether the encoder and the containers carry the output rate timeBaseDen/timeBaseNum.
    static bool takesTimeBase(int timeBaseDen, int timeBaseNum);
    bool exists() const { return codecContext_ != nullptr; }

    // Opens the encoder for pictures of width x height at the output rate
    // timeBaseDen/timeBaseNum: 0, or a negative error with the encoder as it was.
    // rateLimit: bitRate is a player's limit that every second of the file keeps, not
    // only its average.
    [[nodiscard]] int open(int codecKind, int bitRate, int timeBaseDen, int timeBaseNum, int codecFlags,
             int width, int height, bool rateLimit = false);
    // Adds the opened encoder's stream, shown at frameRate, through streams: 0, or a
    // negative error with nothing added.
    [[nodiscard]] int addStream(StreamMaker& streams, AVRational frameRate);
    // Gives up the open encoder, whose state its ended thread left unknown (it is never
    // freed), and opens a fresh one with the same settings: 0 when its global header is
    // the one the file has, else a negative error and the stream gets nothing more.
    [[nodiscard]] int restart();
    // Encodes work and hands on its packets; work is emptied. Returns 0, or the first
    // error when a picture did not become packets: that picture is lost, the others go
    // on, unless the encoder cannot go on (then it gets nothing more). Runs on one
    // thread at a time, in the order the work was taken.
    [[nodiscard]] int encode(VideoWork& work, PacketSink& sink);

    // For tests: what no file shows.
    struct Inspection {
        const AVCodecContext* encoder;
        int streamIndex;
    };
    Inspection inspect() const { return Inspection{codecContext_.get(), streamIndex_}; }

private:
    [[nodiscard]] int encodeFrame(const AVFrame* frame, PacketSink& sink);
    bool cutShort(const AVPacket& packet) const;
    [[nodiscard]] int renew();
    [[nodiscard]] int openFresh(VideoEncoder& fresh) const;

    EncoderContextPtr codecContext_;
    PacketPtr packet_;     // each packet the encoder gives, in turn
    int streamIndex_ = 0;  // the stream's index in the file
    int largePacket_ = 0;  // from this size on a packet may have been cut short
    bool failed_ = false;  // the encoder cannot go on: it gets no more
    bool stale_ = false;   // a failed call left its state unknown: a fresh one takes over
    struct Settings {
        int codecKind, bitRate, timeBaseDen, timeBaseNum, codecFlags, width, height;
        bool rateLimit;
    } settings_{};  // what open() was given, for a fresh encoder
};

}  // namespace mp4w
