// Adding the audio stream: the profile's rate and channels, the converter, the
// encoder and the buffers that frame the host's audio.
#include <algorithm>
#include <new>

#include "audio/amrnb_encoder.h"
#include "audio/audio_track.h"
#include "audio/codec_formats.h"
#include "common/log_level.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace mp4w {

AudioTrack::AudioTrack() = default;
AudioTrack::~AudioTrack() = default;

bool AudioTrack::isAudioKind(int codecKind) {
    return codecKind == static_cast<int>(CodecKind::Aac) ||
           codecKind == static_cast<int>(CodecKind::AmrNb);
}

int AudioTrack::open(StreamMaker& streams, int codecKind, int inputSampleRate, int bitRate,
                     OutputMode outputMode, int codecFlags) {
    const AVCodecID codecId =
        codecKind == static_cast<int>(CodecKind::AmrNb) ? AV_CODEC_ID_AMR_NB : AV_CODEC_ID_AAC;

    int rate = inputSampleRate;
    int channels = 2;
    if (rate != 24000 && outputMode == OutputMode::Psp) rate = 24000;
    if (outputMode == OutputMode::NarrowbandAudio) {
        channels = 1;
        rate = 8000;
    }

    // FFmpeg's own AAC encoder, not whichever other one a build may rank first.
    const AVCodec* codec = codecId == AV_CODEC_ID_AAC ? avcodec_find_encoder_by_name("aac")
                                                      : nullptr;
    if (codecId == AV_CODEC_ID_AAC && codec == nullptr) codec = avcodec_find_encoder(codecId);
    const AVSampleFormat sampleFormat = preferredSampleFormat(codec, AV_SAMPLE_FMT_S16);

    // Everything is made first and joins the track and the muxer only once all of it is
    // ready, so that a refused call leaves the track as it was.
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
    ResamplerPtr resampler(rawResampler);
    if (swr_init(resampler.get()) < 0) return -1;

    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return -1;
    AVCodecContext* cc = context.get();
    quietInfoLines(cc);
    cc->codec_type = AVMEDIA_TYPE_AUDIO;
    cc->codec_id = codecId;
    cc->bit_rate = bitRate;
    cc->sample_rate = rate;
    cc->sample_fmt = sampleFormat;
    av_channel_layout_copy(&cc->ch_layout, &outLayout);
    cc->time_base = AVRational{1, rate};
    cc->flags |= codecFlags;
    std::unique_ptr<AmrNbEncoder> amrNb;
    if (codecId == AV_CODEC_ID_AMR_NB) {
        // No exception may cross the C interface.
        amrNb.reset(new (std::nothrow) AmrNbEncoder);
        if (!amrNb || amrNb->open(cc) < 0) return -1;
    } else if (codec == nullptr || avcodec_open2(cc, codec, nullptr) < 0) {
        return -1;
    }

    // Buffers for kAudioBufferBytes of 16-bit audio; the converter's output and the
    // frames for the encoder share the sample buffer.
    const int capacity = kAudioBufferBytes / (2 * channels);
    FramePtr sampleBuffer(av_frame_alloc());
    PacketPtr packet(av_packet_alloc());
    if (!sampleBuffer || !packet) return -1;
    sampleBuffer->format = cc->sample_fmt;
    sampleBuffer->sample_rate = cc->sample_rate;
    sampleBuffer->nb_samples = std::max(capacity, cc->frame_size);
    if (av_channel_layout_copy(&sampleBuffer->ch_layout, &cc->ch_layout) < 0 ||
        av_frame_get_buffer(sampleBuffer.get(), 0) < 0) {
        return -1;
    }
    AudioFifoPtr fifo(av_audio_fifo_alloc(cc->sample_fmt, cc->ch_layout.nb_channels,
                                          capacity + cc->frame_size));
    if (!fifo) return -1;

    FramePool frames;
    if (!frames.initSound(cc->sample_fmt, cc->ch_layout, cc->sample_rate, cc->frame_size)) {
        return -1;
    }
    const int index = streams.addStream(1, cc, AVRational{0, 0});
    if (index < 0) return -1;

    // From here nothing can fail.
    audioStreamIndex = index;
    audioChannels = channels;
    audioResampler = std::move(resampler);
    audioCodecContext = std::move(context);
    amrNbEncoder = std::move(amrNb);
    audioSampleBuffer = std::move(sampleBuffer);
    audioPacketBuffer = std::move(packet);
    audioFifo = std::move(fifo);
    soundFrames = std::move(frames);
    audioSamplesSent = 0;
    return 0;
}

bool AudioTrack::encoderReady() const {
    // Both encoders take fixed frames; one without would never empty the FIFO.
    if (!audioCodecContext || !audioFifo || !audioResampler || !soundFrames.ready() ||
        audioCodecContext->frame_size <= 0) {
        return false;
    }
    return amrNbEncoder != nullptr || avcodec_is_open(audioCodecContext.get()) != 0;
}

AudioTrack::Inspection AudioTrack::inspect() const {
    const int fifoSamples = audioFifo ? av_audio_fifo_size(audioFifo.get()) : 0;
    const int fifoSpace = audioFifo ? av_audio_fifo_space(audioFifo.get()) : 0;
    return Inspection{audioCodecContext.get(), audioResampler.get(), audioStreamIndex,
                      audioChannels,           audioSamplesSent,     fifoSamples,
                      fifoSpace};
}

}  // namespace mp4w
