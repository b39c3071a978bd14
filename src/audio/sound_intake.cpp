// The sound intake: the host's byte stream converted into the FIFO and taken out in the
// encoder's frames, each with its time stamp, and at the end of the stream what the
// converter and the FIFO still hold.
#include "audio/sound_intake.h"

#include <algorithm>

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace mp4w {
namespace {
constexpr int kHostSampleFrameBytes = 4;  // 16-bit stereo
}

int SoundIntake::makeConverter(int inputSampleRate, int sampleRate, int channels,
                               AVSampleFormat format, Buffers& buffers) {
    // The host's audio is always interleaved 16-bit stereo; the converter brings it to
    // the encoder's rate, channels and sample format. It always exists, since neither
    // encoder takes 16-bit interleaved stereo as it comes.
    AVChannelLayout inLayout;
    AVChannelLayout outLayout;
    av_channel_layout_default(&inLayout, 2);
    av_channel_layout_default(&outLayout, channels);
    SwrContext* rawConverter = nullptr;
    if (const int made = swr_alloc_set_opts2(&rawConverter, &outLayout, format, sampleRate, &inLayout,
                                             AV_SAMPLE_FMT_S16, inputSampleRate, 0, nullptr);
        made < 0) {
        return made;
    }
    buffers.converter.reset(rawConverter);
    SwrContext* converter = buffers.converter.get();
    if (const int ready = swr_init(converter); ready < 0) return ready;
    // FFmpeg's swr_init can report success with a part of the converter missing when an
    // allocation fails; the first conversion would then fail or crash. One silent sample
    // frame converted here finds it, and a second swr_init gives the fresh converter back.
    const int16_t silence[2] = {0, 0};
    const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(silence)};
    uint8_t* out[8] = {};
    if (const int allocated = av_samples_alloc(out, nullptr, channels, 64, format, 0); allocated < 0) {
        return allocated;
    }
    const int converted = swr_convert(converter, out, 64, in, 1);
    av_freep(&out[0]);
    if (converted < 0) return converted;
    const int renewed = swr_init(converter);
    return renewed < 0 ? renewed : 0;
}

int SoundIntake::makeBuffers(const AVCodecContext& encoder, Buffers& buffers) {
    // Buffers for kAudioBufferBytes of 16-bit audio; the converter's output and the
    // frames for the encoder share the sample buffer.
    const int channels = encoder.ch_layout.nb_channels;
    const int capacity = kAudioBufferBytes / (2 * channels);
    buffers.sampleBuffer.reset(av_frame_alloc());
    AVFrame* sampleBuffer = buffers.sampleBuffer.get();
    if (sampleBuffer == nullptr) return AVERROR(ENOMEM);
    sampleBuffer->format = encoder.sample_fmt;
    sampleBuffer->sample_rate = encoder.sample_rate;
    sampleBuffer->nb_samples = std::max(capacity, encoder.frame_size);
    if (const int copied = av_channel_layout_copy(&sampleBuffer->ch_layout, &encoder.ch_layout); copied < 0) {
        return copied;
    }
    if (const int allocated = av_frame_get_buffer(sampleBuffer, 0); allocated < 0) return allocated;
    buffers.fifo.reset(
        av_audio_fifo_alloc(encoder.sample_fmt, channels, capacity + encoder.frame_size));
    if (!buffers.fifo) return AVERROR(ENOMEM);
    return buffers.frames.initSound(encoder.sample_fmt, encoder.ch_layout, encoder.sample_rate,
                                    encoder.frame_size);
}

void SoundIntake::start(Buffers&& buffers, int channels, int frameSize, bool lastFrameMayBeShort) {
    converter_ = std::move(buffers.converter);
    fifo_ = std::move(buffers.fifo);
    sampleBuffer_ = std::move(buffers.sampleBuffer);
    frames_ = std::move(buffers.frames);
    channels_ = channels;
    frameSize_ = frameSize;
    lastFrameMayBeShort_ = lastFrameMayBeShort;
    samplesSent_ = 0;
}

int SoundIntake::takeSound(SoundInput& input, AudioWork& work) {
    if (input.bytes <= 0 || input.data == nullptr || !started()) {
        input.bytes = 0;
        return 0;
    }
    const int result = takeSoundPiece(input, work);
    if (result < 0) input.bytes = 0;  // the rest of the call is lost with it
    return result;
}

int SoundIntake::takeSoundPiece(SoundInput& input, AudioWork& work) {
    // The host's sound is one byte stream that a call may end inside a sample frame:
    // the bytes held from the last call start this one.
    if (heldByteCount_ > 0) {
        uint8_t frame[kHostSampleFrameBytes];
        std::copy_n(heldBytes_, heldByteCount_, frame);
        const int added = std::min(kHostSampleFrameBytes - heldByteCount_, input.bytes);
        std::copy_n(input.data, added, frame + heldByteCount_);
        input.data += added;
        input.bytes -= added;
        if (heldByteCount_ + added < kHostSampleFrameBytes) {
            heldByteCount_ += added;
            std::copy_n(frame, heldByteCount_, heldBytes_);
            return 0;
        }
        heldByteCount_ = 0;
        const int converted = convertIntoFifo(frame, 1);
        if (converted < 0) return converted;
        if (converted > 0) {
            const int taken = takeWholeFrames(work);
            if (taken < 0) return taken;
        }
    }
    // One slice that fits the buffers per piece: a call of any size is taken whole, a
    // few seconds at a time.
    const int frames = input.bytes / kHostSampleFrameBytes;
    if (frames > 0) {
        const int taken = convertIntoFifo(input.data, frames);
        if (taken <= 0) return taken < 0 ? taken : AVERROR_BUG;
        input.data += static_cast<ptrdiff_t>(taken) * kHostSampleFrameBytes;
        input.bytes -= taken * kHostSampleFrameBytes;
        const int framed = takeWholeFrames(work);
        if (framed < 0) return framed;
    }
    if (input.bytes < kHostSampleFrameBytes) {
        heldByteCount_ = input.bytes;
        std::copy_n(input.data, heldByteCount_, heldBytes_);
        input.bytes = 0;
    }
    return 0;
}

// Converts as many of the given host sample frames as the sample buffer holds into
// the FIFO; null samples drain what the converter still holds. Returns the number
// of host frames taken (or converted frames drained), negative on failure.
int SoundIntake::convertIntoFifo(const uint8_t* samples, int frames) {
    AVFrame* buffer = sampleBuffer_.get();
    const int capacity = buffer->nb_samples;
    int taken = frames;
    if (samples != nullptr) {
        while (taken > 1 && swr_get_out_samples(converter_.get(), taken) > capacity) {
            taken /= 2;
        }
    }
    if (av_frame_make_writable(buffer) < 0) return AVERROR(ENOMEM);
    const uint8_t* in[1] = {samples};
    const int converted = swr_convert(converter_.get(), buffer->data, capacity,
                                      samples != nullptr ? in : nullptr,
                                      samples != nullptr ? taken : 0);
    if (converted < 0) return converted;
    if (converted > 0 &&
        av_audio_fifo_write(fifo_.get(), reinterpret_cast<void**>(buffer->data), converted) <
            converted) {
        return AVERROR(ENOMEM);
    }
    return samples != nullptr ? taken : converted;
}

// Takes every whole encoder frame out of the FIFO; the rest waits for the next call.
// 0, or a negative error when a frame could not be had (its sound stays in the FIFO).
int SoundIntake::takeWholeFrames(AudioWork& work) {
    while (av_audio_fifo_size(fifo_.get()) >= frameSize_) {
        FramePtr frame = frames_.get();
        if (!frame) return AVERROR(ENOMEM);
        if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), frameSize_) <
            frameSize_) {
            return AVERROR_BUG;
        }
        frame->nb_samples = frameSize_;
        frame->pts = samplesSent_;
        samplesSent_ += frameSize_;
        work.frames.push_back(std::move(frame));
    }
    return 0;
}

// Nothing the host handed in is lost before the trailer.
int SoundIntake::endStream(AudioWork& work) {
    if (!started()) return 0;
    work.endOfStream = true;
    // What the converter still holds, then the FIFO's last, short frame.
    int drained;
    while ((drained = convertIntoFifo(nullptr, 0)) > 0) {
        const int framed = takeWholeFrames(work);
        if (framed < 0) return framed;
    }
    if (drained < 0) return drained;
    // Whole frames that a failure left in the FIFO go first: the last frame takes less
    // than one frame's samples.
    const int framed = takeWholeFrames(work);
    if (framed < 0) return framed;
    const int remainder = av_audio_fifo_size(fifo_.get());
    if (remainder > 0) {
        FramePtr frame = frames_.get();
        if (!frame) return AVERROR(ENOMEM);
        if (!lastFrameMayBeShort_) {
            av_samples_set_silence(frame->data, remainder, frameSize_ - remainder,
                                   frame->ch_layout.nb_channels,
                                   static_cast<AVSampleFormat>(frame->format));
        }
        // A short read would stamp and send a frame of stale samples: that sound is lost.
        if (av_audio_fifo_read(fifo_.get(), reinterpret_cast<void**>(frame->data), remainder) < remainder) {
            return AVERROR_BUG;
        }
        frame->nb_samples = lastFrameMayBeShort_ ? remainder : frameSize_;
        frame->pts = samplesSent_;
        samplesSent_ += remainder;
        work.frames.push_back(std::move(frame));
    }
    return 0;
}

SoundIntake::Inspection SoundIntake::inspect() const {
    const int fifoSamples = fifo_ ? av_audio_fifo_size(fifo_.get()) : 0;
    const int fifoSpace = fifo_ ? av_audio_fifo_space(fifo_.get()) : 0;
    return Inspection{converter_.get(), channels_, samplesSent_, fifoSamples, fifoSpace};
}

}  // namespace mp4w
