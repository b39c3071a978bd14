// The audio half of every picture: conversion, framing and encoding.
#include <algorithm>

#include "audio/amrnb_encoder.h"
#include "audio/audio_track.h"

namespace mp4w {
namespace {
constexpr int kHostSampleFrameBytes = 4;  // 16-bit stereo
}

int AudioTrack::takeSound(const void* samples, int byteCount, AudioWork& work) {
    if (byteCount <= 0 || samples == nullptr || !encoderReady()) return 1;
    const auto* data = static_cast<const uint8_t*>(samples);
    // The host's sound is one byte stream that a call may end inside a sample frame:
    // the bytes held from the last call start this one.
    if (heldSampleByteCount > 0) {
        uint8_t frame[kHostSampleFrameBytes];
        std::copy_n(heldSampleBytes, heldSampleByteCount, frame);
        const int added = std::min(kHostSampleFrameBytes - heldSampleByteCount, byteCount);
        std::copy_n(data, added, frame + heldSampleByteCount);
        data += added;
        byteCount -= added;
        if (heldSampleByteCount + added < kHostSampleFrameBytes) {
            heldSampleByteCount += added;
            std::copy_n(frame, heldSampleByteCount, heldSampleBytes);
            return 1;
        }
        heldSampleByteCount = 0;
        if (convertIntoFifo(frame, 1) > 0) takeWholeAudioFrames(work);
    }
    int frames = byteCount / kHostSampleFrameBytes;
    heldSampleByteCount = byteCount % kHostSampleFrameBytes;
    std::copy_n(data + static_cast<ptrdiff_t>(frames) * kHostSampleFrameBytes, heldSampleByteCount,
                heldSampleBytes);
    // In slices that fit the buffers, so that a call of any size is taken whole.
    while (frames > 0) {
        const int taken = convertIntoFifo(data, frames);
        if (taken <= 0) break;
        data += static_cast<ptrdiff_t>(taken) * kHostSampleFrameBytes;
        frames -= taken;
        takeWholeAudioFrames(work);
    }
    return 1;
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
    if (av_frame_make_writable(buffer) < 0) return -1;
    const uint8_t* in[1] = {samples};
    const int converted = swr_convert(audioResampler.get(), buffer->data, capacity,
                                      samples != nullptr ? in : nullptr,
                                      samples != nullptr ? taken : 0);
    if (converted < 0) return converted;
    if (converted > 0 &&
        av_audio_fifo_write(audioFifo.get(), reinterpret_cast<void**>(buffer->data),
                            converted) < converted) {
        return -1;
    }
    return samples != nullptr ? taken : converted;
}

// Takes every whole encoder frame out of the FIFO; the rest waits for the next call.
void AudioTrack::takeWholeAudioFrames(AudioWork& work) {
    const int frameSize = audioCodecContext->frame_size;
    while (av_audio_fifo_size(audioFifo.get()) >= frameSize) {
        FramePtr frame = soundFrames.get();
        if (!frame) return;
        av_audio_fifo_read(audioFifo.get(), reinterpret_cast<void**>(frame->data), frameSize);
        frame->nb_samples = frameSize;
        frame->pts = audioSamplesSent;
        audioSamplesSent += frameSize;
        work.frames.push_back(std::move(frame));
    }
}

void AudioTrack::encode(AudioWork& work, PacketSink& sink) {
    for (FramePtr& frame : work.frames) {
        encodeAudioFrame(frame.get(), sink);
        frame.reset();  // its buffer goes back to the pool
    }
    work.frames.clear();
    if (work.endOfStream) encodeAudioFrame(nullptr, sink);
    work.endOfStream = false;
}

// Sends one frame (null: the end of the stream) and hands on every packet it yields,
// each marked as a key packet.
void AudioTrack::encodeAudioFrame(const AVFrame* frame, PacketSink& sink) {
    AVCodecContext* cc = audioCodecContext.get();
    const int sent = amrNbEncoder ? amrNbEncoder->sendFrame(frame) : avcodec_send_frame(cc, frame);
    if (sent < 0) return;
    AVPacket* packet = audioPacketBuffer.get();
    while ((amrNbEncoder ? amrNbEncoder->receivePacket(packet)
                         : avcodec_receive_packet(cc, packet)) == 0) {
        packet->flags |= AV_PKT_FLAG_KEY;
        packet->time_base = cc->time_base;
        packet->stream_index = audioStreamIndex;
        sink.writePacket(packet);
    }
}

}  // namespace mp4w
