// The audio half of every picture: conversion, framing and encoding.
#include <algorithm>

#include "audio/amrnb_encoder.h"
#include "audio/audio_track.h"

namespace mp4w {
namespace {
constexpr int kHostSampleFrameBytes = 4;  // 16-bit stereo
}

int AudioTrack::takeSound(SoundInput& input, AudioWork& work) {
    if (input.bytes <= 0 || input.data == nullptr || !encoderReady()) {
        input.bytes = 0;
        return 0;
    }
    const int result = takeSoundPiece(input, work);
    if (result < 0) input.bytes = 0;  // the rest of the call is lost with it
    return result;
}

int AudioTrack::takeSoundPiece(SoundInput& input, AudioWork& work) {
    // The host's sound is one byte stream that a call may end inside a sample frame:
    // the bytes held from the last call start this one.
    if (heldSampleByteCount > 0) {
        uint8_t frame[kHostSampleFrameBytes];
        std::copy_n(heldSampleBytes, heldSampleByteCount, frame);
        const int added = std::min(kHostSampleFrameBytes - heldSampleByteCount, input.bytes);
        std::copy_n(input.data, added, frame + heldSampleByteCount);
        input.data += added;
        input.bytes -= added;
        if (heldSampleByteCount + added < kHostSampleFrameBytes) {
            heldSampleByteCount += added;
            std::copy_n(frame, heldSampleByteCount, heldSampleBytes);
            return 0;
        }
        heldSampleByteCount = 0;
        const int converted = convertIntoFifo(frame, 1);
        if (converted < 0) return converted;
        if (converted > 0) {
            const int taken = takeWholeAudioFrames(work);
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
        const int framed = takeWholeAudioFrames(work);
        if (framed < 0) return framed;
    }
    if (input.bytes < kHostSampleFrameBytes) {
        heldSampleByteCount = input.bytes;
        std::copy_n(input.data, heldSampleByteCount, heldSampleBytes);
        input.bytes = 0;
    }
    return 0;
}

// Converts as many of the given host sample frames as the sample buffer holds into
// the FIFO; null samples drain what the converter still holds. Returns the number
// of host frames taken (or converted frames drained), negative on failure.
int AudioTrack::convertIntoFifo(const uint8_t* samples, int frames) {
    AVFrame* buffer = audioSampleBuffer.get();
    const int capacity = buffer->nb_samples;
    int taken = frames;
    if (samples != nullptr) {
        while (taken > 1 && swr_get_out_samples(audioResampler.get(), taken) > capacity) {
            taken /= 2;
        }
    }
    if (av_frame_make_writable(buffer) < 0) return AVERROR(ENOMEM);
    const uint8_t* in[1] = {samples};
    const int converted = swr_convert(audioResampler.get(), buffer->data, capacity,
                                      samples != nullptr ? in : nullptr,
                                      samples != nullptr ? taken : 0);
    if (converted < 0) return converted;
    if (converted > 0 &&
        av_audio_fifo_write(audioFifo.get(), reinterpret_cast<void**>(buffer->data),
                            converted) < converted) {
        return AVERROR(ENOMEM);
    }
    return samples != nullptr ? taken : converted;
}

// Takes every whole encoder frame out of the FIFO; the rest waits for the next call.
// 0, or a negative error when a frame could not be had (its sound stays in the FIFO).
int AudioTrack::takeWholeAudioFrames(AudioWork& work) {
    const int frameSize = audioCodecContext->frame_size;
    while (av_audio_fifo_size(audioFifo.get()) >= frameSize) {
        FramePtr frame = soundFrames.get();
        if (!frame) return AVERROR(ENOMEM);
        if (av_audio_fifo_read(audioFifo.get(), reinterpret_cast<void**>(frame->data),
                               frameSize) < frameSize) {
            return AVERROR_BUG;
        }
        frame->nb_samples = frameSize;
        frame->pts = audioSamplesSent;
        audioSamplesSent += frameSize;
        work.frames.push_back(std::move(frame));
    }
    return 0;
}

int AudioTrack::encode(AudioWork& work, PacketSink& sink) {
    // An encoder that failed once is not fed again: FFmpeg's encoders are not made to go
    // on after a failure (out of memory, say), and the file is lost already.
    int error = 0;
    for (FramePtr& frame : work.frames) {
        if (!encoderFailed && error == 0) error = encodeAudioFrame(frame.get(), sink);
        frame.reset();  // its buffer goes back to the pool
    }
    work.frames.clear();
    if (work.endOfStream && !encoderFailed && error == 0) error = encodeAudioFrame(nullptr, sink);
    work.endOfStream = false;
    if (error < 0) encoderFailed = true;
    return error;
}

// Sends one frame (null: the end of the stream) and hands on every packet it yields,
// each marked as a key packet. 0, or the encoder's error.
int AudioTrack::encodeAudioFrame(const AVFrame* frame, PacketSink& sink) {
    AVCodecContext* cc = audioCodecContext.get();
    const int sent = amrNbEncoder ? amrNbEncoder->sendFrame(frame) : avcodec_send_frame(cc, frame);
    if (sent < 0) return sent;
    AVPacket* packet = audioPacketBuffer.get();
    int received;
    while ((received = amrNbEncoder ? amrNbEncoder->receivePacket(packet)
                                    : avcodec_receive_packet(cc, packet)) == 0) {
        packet->flags |= AV_PKT_FLAG_KEY;
        packet->time_base = cc->time_base;
        packet->stream_index = audioStreamIndex;
        sink.writePacket(packet);
    }
    return received == AVERROR(EAGAIN) || received == AVERROR_EOF ? 0 : received;
}

}  // namespace mp4w
