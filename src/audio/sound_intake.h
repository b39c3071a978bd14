// The host's side of the audio: the converter to the encoder's format, the FIFO that
// frames the sound, the bytes of a sample frame a call cut, and the time stamps. It runs
// on the host's thread and hands whole frames on in an AudioWork; it knows nothing of
// the encoder beyond the format it was set up for.
#pragma once

#include <cstdint>

#include "audio/audio_work.h"
#include "ffmpeg/av_ptr.h"
#include "common/frame_pool.h"

namespace mp4w {

// Audio buffers hold this many bytes of 16-bit audio at the stream's channel count.
inline constexpr int kAudioBufferBytes = 524288;

// The host's sound of one call not yet taken.
struct SoundInput {
    const uint8_t* data = nullptr;
    int bytes = 0;
};

class SoundIntake {
public:
    SoundIntake() = default;
    SoundIntake(const SoundIntake&) = delete;
    SoundIntake& operator=(const SoundIntake&) = delete;

    // What taking sound for an encoder needs, made before the stream joins the file.
    struct Buffers {
        ResamplerPtr converter;
        AudioFifoPtr fifo;
        FramePtr sampleBuffer;  // converter output, then each frame for the encoder
        FramePool frames;       // the frames handed to the encoder, one encoder frame each
    };
    // The converter from the host's 16-bit stereo at inputSampleRate to the encoder's
    // rate, channels and sample format: 0 or a negative error.
    [[nodiscard]] static int makeConverter(int inputSampleRate, int sampleRate, int channels,
                                           AVSampleFormat format, Buffers& buffers);
    // The buffers that frame the sound for the opened encoder: 0 or a negative error.
    [[nodiscard]] static int makeBuffers(const AVCodecContext& encoder, Buffers& buffers);
    // From here sound is taken in frames of frameSize sample frames; the last frame of
    // the stream may be shorter when lastFrameMayBeShort, else it is padded with silence.
    // Nothing fails.
    void start(Buffers&& buffers, int channels, int frameSize, bool lastFrameMayBeShort);

    // Converts the next piece of the host's 16-bit stereo (at most one sample buffer,
    // a few seconds) into the FIFO and takes every whole frame into work; input moves
    // past what was taken, and bytes left in it are the next piece's. Returns 0, or a
    // negative error when sound was lost (input is then emptied). The host's samples
    // are read here and nowhere else.
    [[nodiscard]] int takeSound(SoundInput& input, AudioWork& work);
    // Takes what the converter and the FIFO still hold and marks the end of the stream:
    // 0, or a negative error when some of it was lost.
    [[nodiscard]] int endStream(AudioWork& work);

    // For tests: what no file shows.
    struct Inspection {
        const SwrContext* converter;
        int channels;         // the encoder's channels
        int64_t samplesSent;  // sample frames handed to the encoder
        int fifoSamples;      // sample frames waiting in the FIFO
        int fifoSpace;        // sample frames the FIFO still takes
    };
    Inspection inspect() const;

private:
    bool started() const { return frames_.ready() && frameSize_ > 0; }
    [[nodiscard]] int takeSoundPiece(SoundInput& input, AudioWork& work);
    [[nodiscard]] int convertIntoFifo(const uint8_t* samples, int frames);
    [[nodiscard]] int takeWholeFrames(AudioWork& work);

    ResamplerPtr converter_;
    AudioFifoPtr fifo_;
    FramePtr sampleBuffer_;  // converter output, then each frame for the encoder
    FramePool frames_;       // the frames handed to the encoder
    int channels_ = 0;
    int frameSize_ = 0;      // sample frames per encoder frame; 0 until start
    bool lastFrameMayBeShort_ = false;
    int64_t samplesSent_ = 0;  // pts of the next frame, in 1/sample rate
    uint8_t heldBytes_[3] = {};  // the start of a host sample frame cut by the call's end
    int heldByteCount_ = 0;
};

}  // namespace mp4w
