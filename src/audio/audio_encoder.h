// The encoder's side of the audio: the AAC encoder's codec context or the AMR-NB
// adapter, and its packets. It runs on the audio encoder's thread (or the host's, one
// ticket at a time) and sees only the work a ticket carries; it knows nothing of the
// host's sound.
#pragma once

#include <memory>

#include "audio/audio_work.h"
#include "ffmpeg/av_ptr.h"
#include "common/log_level.h"
#include "common/packet_sink.h"
#include "common/stream_maker.h"

namespace mp4w {
class AmrNbEncoder;

class AudioEncoder {
public:
    AudioEncoder();
    ~AudioEncoder();
    AudioEncoder(AudioEncoder&&) noexcept;
    AudioEncoder& operator=(AudioEncoder&&) noexcept;

    static bool isAudioKind(int codecKind);
    bool exists() const { return codecContext_ != nullptr; }
    // The sample format the encoder of codecKind takes.
    static AVSampleFormat sampleFormatOf(int codecKind);

    // Opens the encoder for sampleRate and channels: 0, or a negative error with the
    // encoder as it was.
    [[nodiscard]] int open(int codecKind, int sampleRate, int channels, int bitRate, int codecFlags);
    // The opened encoder's parameters: its format, rate, channels and frame size.
    const AVCodecContext& parameters() const { return *codecContext_; }
    // Whether the encoder takes a last frame shorter than its frame size.
    bool takesShortLastFrame() const;
    // Adds the opened encoder's stream through streams: 0, or a negative error with
    // nothing added.
    [[nodiscard]] int addStream(StreamMaker& streams);
    // Gives up the open encoder, whose state its ended thread left unknown (it is never
    // freed), and opens a fresh one with the same settings: 0 when its global header is
    // the one the file has, else a negative error and the stream gets nothing more.
    [[nodiscard]] int restart();
    // Encodes work and hands on its packets; work is emptied. Returns 0, or the first
    // error when some sound did not become packets: that frame is lost, the others go
    // on, unless the encoder cannot go on (then it gets nothing more). Runs on one
    // thread at a time, in the order the work was taken.
    [[nodiscard]] int encode(AudioWork& work, PacketSink& sink);

    // For tests: what no file shows.
    struct Inspection {
        const AVCodecContext* encoder;
        int streamIndex;
    };
    Inspection inspect() const { return Inspection{codecContext_.get(), streamIndex_}; }

private:
    [[nodiscard]] int encodeFrame(const AVFrame* frame, PacketSink& sink);

    EncoderContextPtr codecContext_;
    std::unique_ptr<AmrNbEncoder> amrNb_;  // stands in for libavcodec's AMR-NB encoder
    struct Settings {
        int codecKind, sampleRate, channels, bitRate, codecFlags;
    } settings_{};  // what open() was given, for restart()
    PacketPtr packet_;     // each packet the encoder gives, in turn
    int streamIndex_ = 0;  // the stream's index in the file
    bool failed_ = false;  // the encoder cannot go on: it gets no more
};

}  // namespace mp4w
