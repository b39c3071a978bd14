// The audio track: the converter, the FIFO, the framing and the sample count, and the
// AAC encoder or the AMR-NB adapter.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/av_ptr.h"
#include "common/frame_pool.h"
#include "common/numberings.h"
#include "common/packet_sink.h"
#include "common/stream_maker.h"

namespace mp4w {
class AmrNbEncoder;

// Audio buffers hold this many bytes of 16-bit audio at the stream's channel count.
inline constexpr int kAudioBufferBytes = 524288;

// One call's encoder work: whole frames taken on the host's thread, encoded on the
// encoder's.
struct AudioWork {
    std::vector<FramePtr> frames;  // in the encoder's format, each with its time stamp
    bool endOfStream = false;      // then drain the encoder
};

// The host's sound of one call not yet taken.
struct SoundInput {
    const uint8_t* data = nullptr;
    int bytes = 0;
};

class AudioTrack {
public:
    AudioTrack();
    ~AudioTrack();
    AudioTrack(const AudioTrack&) = delete;
    AudioTrack& operator=(const AudioTrack&) = delete;

    static bool isAudioKind(int codecKind);
    bool exists() const { return audioCodecContext != nullptr; }

    // The converter, encoder and buffers for the profile, and the stream added through
    // streams: 0, or -1 with the track and the muxer as they were.
    int open(StreamMaker& streams, int codecKind, int inputSampleRate, int bitRate,
             OutputMode outputMode, int codecFlags);
    // Converts the next piece of the host's 16-bit stereo (at most one sample buffer,
    // a few seconds) into the FIFO and takes every whole frame into work; input moves
    // past what was taken, and bytes left in it are the next piece's. Returns 0, or a
    // negative error when sound was lost (input is then emptied). The host's samples
    // are read here and nowhere else.
    int takeSound(SoundInput& input, AudioWork& work);
    // Takes what the converter and the FIFO still hold and marks the end of the stream:
    // 0, or a negative error when some of it was lost.
    int endStream(AudioWork& work);
    // The encoder's half: encodes work and hands on its packets; work is emptied.
    // Returns 0, or the encoder's error when some sound did not become packets. Runs
    // on one thread at a time, in the order the work was taken.
    int encode(AudioWork& work, PacketSink& sink);

    // For tests: what no file shows.
    struct Inspection {
        const AVCodecContext* encoder;
        const SwrContext* converter;
        int audioStreamIndex;
        int audioChannels;
        int64_t samplesSent;  // sample frames handed to the encoder
        int fifoSamples;      // sample frames waiting in the FIFO
        int fifoSpace;        // sample frames the FIFO still takes
    };
    Inspection inspect() const;

private:
    bool encoderReady() const;
    int takeSoundPiece(SoundInput& input, AudioWork& work);
    int convertIntoFifo(const uint8_t* samples, int frames);
    int takeWholeAudioFrames(AudioWork& work);
    int encodeAudioFrame(const AVFrame* frame, PacketSink& sink);

    // The record's audio fields, in its order.
    CodecContextPtr audioCodecContext;
    ResamplerPtr audioResampler;
    AudioFifoPtr audioFifo;
    FramePtr audioSampleBuffer;  // converter output, then each frame for the encoder
    PacketPtr audioPacketBuffer;
    int audioStreamIndex = 0;
    int audioChannels = 0;

    // Beyond the classic record.
    std::unique_ptr<AmrNbEncoder> amrNbEncoder;  // stands in for libavcodec's AMR-NB encoder
    int64_t audioSamplesSent = 0;  // pts of the next audio frame, in 1/sample rate
    FramePool soundFrames;  // the frames handed to the encoder, one encoder frame each
    uint8_t heldSampleBytes[3] = {};  // the start of a host sample frame cut by the call's end
    int heldSampleByteCount = 0;
    bool encoderFailed = false;  // the encoder's half: it gave an error, it gets no more
};

}  // namespace mp4w
