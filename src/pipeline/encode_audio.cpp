// The audio half of every picture, and the per-picture call that runs both halves.
#include <algorithm>

#include "context/output_context.h"
#include "mp4writer.h"
#include "pipeline/emit_packet.h"
#include "streams/amrnb_encoder.h"

namespace {
constexpr int kHostSampleFrameBytes = 4;  // 16-bit stereo
}

int MP4OutputContext::PutFrameData(const void* samples, int byteCount) {
    EncodeVideo();  // a refused picture does not stop the audio
    if (byteCount != 0) EncodeAudio(samples, byteCount);
    return 1;
}

int MP4OutputContext::EncodeAudio(const void* samples, int byteCount) {
    if (byteCount <= 0 || samples == nullptr || !audioEncoderReady()) return 1;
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
        if (convertIntoFifo(frame, 1) > 0) encodeWholeAudioFrames();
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
        encodeWholeAudioFrames();
    }
    return 1;
}

// Converts as many of the given host sample frames as the sample buffer holds into
// the FIFO; null samples drain what the converter still holds. Returns the number
// of host frames taken (or converted frames drained), negative on failure.
int MP4OutputContext::convertIntoFifo(const uint8_t* samples, int frames) {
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

// Encodes every whole encoder frame in the FIFO; the rest waits for the next call.
void MP4OutputContext::encodeWholeAudioFrames() {
    AVFrame* frame = audioSampleBuffer.get();
    const int frameSize = audioCodecContext->frame_size;
    const int capacity = frame->nb_samples;
    while (av_audio_fifo_size(audioFifo.get()) >= frameSize) {
        if (av_frame_make_writable(frame) < 0) return;
        av_audio_fifo_read(audioFifo.get(), reinterpret_cast<void**>(frame->data), frameSize);
        frame->nb_samples = frameSize;
        frame->pts = audioSamplesSent;
        audioSamplesSent += frameSize;
        encodeAudioFrame(frame);
        frame->nb_samples = capacity;
    }
}

// Sends one frame (null: the end of the stream) and emits every packet it yields,
// each marked as a key packet.
void MP4OutputContext::encodeAudioFrame(const AVFrame* frame) {
    AVCodecContext* cc = audioCodecContext.get();
    const int sent = amrNbEncoder ? amrNbEncoder->sendFrame(frame) : avcodec_send_frame(cc, frame);
    if (sent < 0) return;
    AVStream* stream = formatContext->streams[audioStreamIndex];
    AVPacket* packet = audioPacketBuffer.get();
    while ((amrNbEncoder ? amrNbEncoder->receivePacket(packet)
                         : avcodec_receive_packet(cc, packet)) == 0) {
        mp4w::emitPacket(formatContext.get(), headerWritten, cc->time_base, stream, packet,
                         mp4w::KeyRule::Always);
    }
}

extern "C" MP4WRITER_API int MP4WRITER_CALL MP4PutFrameData(MP4OutputContext* context,
                                                            const void* samples, int byteCount) {
    context->PutFrameData(samples, byteCount);
    return 1;
}
