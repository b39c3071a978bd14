// Adding the audio stream: the profile's rate and channels, the converter, the
// encoder and the buffers that frame the host's audio.
#include <algorithm>
#include <new>

#include "context/output_context.h"
#include "mp4writer.h"
#include "streams/amrnb_encoder.h"
#include "streams/codec_formats.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

int MP4OutputContext::AddAudioStream(int codecKind, int inputSampleRate, int bitRate,
                                     int inputChannels) {
    if (inputChannels != 2) return -1;
    AVCodecID codecId;
    switch (static_cast<CodecKind>(codecKind)) {
        case CodecKind::Aac: codecId = AV_CODEC_ID_AAC; break;
        case CodecKind::AmrNb: codecId = AV_CODEC_ID_AMR_NB; break;
        default: return -1;
    }
    if (!formatContext) return -1;
    if (audioCodecContext) return -1;  // one audio stream per file
    // The muxer sized its tracks at the header: a later stream would be written past them.
    if (headerWritten) return -1;

    int rate = inputSampleRate;
    int channels = 2;
    if (rate != 24000 && outputMode == static_cast<int>(OutputMode::Psp)) rate = 24000;
    if (outputMode == static_cast<int>(OutputMode::NarrowbandAudio)) {
        channels = 1;
        rate = 8000;
    }

    // FFmpeg's own AAC encoder, not whichever other one a build may rank first.
    const AVCodec* codec = codecId == AV_CODEC_ID_AAC ? avcodec_find_encoder_by_name("aac")
                                                      : nullptr;
    if (codecId == AV_CODEC_ID_AAC && codec == nullptr) codec = avcodec_find_encoder(codecId);
    const AVSampleFormat sampleFormat = mp4w::preferredSampleFormat(codec, AV_SAMPLE_FMT_S16);

    // Everything is made first and joins the record and the muxer only once all of it
    // is ready, so that a refused call leaves the record as it was.
    // The host's audio is always interleaved 16-bit stereo; the converter brings it to
    // the encoder's rate, channels and sample format. It always exists, since neither
    // encoder takes 16-bit interleaved stereo as it comes.
    AVChannelLayout inLayout;
    AVChannelLayout outLayout;
    av_channel_layout_default(&inLayout, 2);
    av_channel_layout_default(&outLayout, channels);
    SwrContext* rawResampler = nullptr;
    if (swr_alloc_set_opts2(&rawResampler, &outLayout, sampleFormat, rate, &inLayout,
                            AV_SAMPLE_FMT_S16, inputSampleRate, 0, nullptr) < 0) {
        return -1;
    }
    mp4w::ResamplerPtr resampler(rawResampler);
    if (swr_init(resampler.get()) < 0) return -1;

    mp4w::CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return -1;
    AVCodecContext* cc = context.get();
    cc->codec_type = AVMEDIA_TYPE_AUDIO;
    cc->codec_id = codecId;
    cc->bit_rate = bitRate;
    cc->sample_rate = rate;
    cc->sample_fmt = sampleFormat;
    av_channel_layout_copy(&cc->ch_layout, &outLayout);
    cc->time_base = AVRational{1, rate};
    cc->flags |= audioCodecFlags;
    std::unique_ptr<mp4w::AmrNbEncoder> amrNb;
    if (codecId == AV_CODEC_ID_AMR_NB) {
        // No exception may cross the C interface.
        amrNb.reset(new (std::nothrow) mp4w::AmrNbEncoder);
        if (!amrNb || amrNb->open(cc) < 0) return -1;
    } else if (codec == nullptr || avcodec_open2(cc, codec, nullptr) < 0) {
        return -1;
    }

    // Buffers for kAudioBufferBytes of 16-bit audio; the converter's output and the
    // frames for the encoder share the sample buffer.
    const int capacity = mp4w::kAudioBufferBytes / (2 * channels);
    mp4w::FramePtr sampleBuffer(av_frame_alloc());
    mp4w::PacketPtr packet(av_packet_alloc());
    if (!sampleBuffer || !packet) return -1;
    sampleBuffer->format = cc->sample_fmt;
    sampleBuffer->sample_rate = cc->sample_rate;
    sampleBuffer->nb_samples = std::max(capacity, cc->frame_size);
    if (av_channel_layout_copy(&sampleBuffer->ch_layout, &cc->ch_layout) < 0 ||
        av_frame_get_buffer(sampleBuffer.get(), 0) < 0) {
        return -1;
    }
    mp4w::AudioFifoPtr fifo(av_audio_fifo_alloc(cc->sample_fmt, cc->ch_layout.nb_channels,
                                                capacity + cc->frame_size));
    if (!fifo) return -1;

    mp4w::CodecParametersPtr parameters(avcodec_parameters_alloc());
    if (!parameters || avcodec_parameters_from_context(parameters.get(), cc) < 0) return -1;
    AVStream* stream = avformat_new_stream(formatContext.get(), nullptr);
    if (stream == nullptr) return -1;
    // From here nothing can fail: the stream takes the parameters made above.
    AVCodecParameters* empty = stream->codecpar;
    stream->codecpar = parameters.release();
    parameters.reset(empty);
    stream->id = 1;
    stream->time_base = cc->time_base;

    audioStreamIndex = stream->index;
    audioChannels = channels;
    audioResampler = std::move(resampler);
    audioCodecContext = std::move(context);
    amrNbEncoder = std::move(amrNb);
    audioSampleBuffer = std::move(sampleBuffer);
    audioPacketBuffer = std::move(packet);
    audioFifo = std::move(fifo);
    audioSamplesSent = 0;
    return 0;
}

bool MP4OutputContext::audioEncoderReady() const {
    // Both encoders take fixed frames; one without would never empty the FIFO.
    if (!audioCodecContext || !audioFifo || !audioResampler || audioCodecContext->frame_size <= 0) {
        return false;
    }
    return amrNbEncoder != nullptr || avcodec_is_open(audioCodecContext.get()) != 0;
}

extern "C" MP4WRITER_API int MP4WRITER_CALL MP4AddAudioStream(MP4OutputContext* context,
                                                              int codecKind,
                                                              int inputSampleRate, int bitRate,
                                                              int inputChannels) {
    if (context == nullptr) return -1;
    return context->AddAudioStream(codecKind, inputSampleRate, bitRate, inputChannels);
}
