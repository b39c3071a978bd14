// The audio encoder: FFmpeg's AAC encoder or the AMR-NB adapter, its stream, and every
// frame of a ticket encoded into packets.
#include "audio/audio_encoder.h"

#include <new>

#include "audio/amrnb_encoder.h"
#include "common/global_header.h"
#include "ffmpeg/ffmpeg_compat.h"
#include "common/encoder_errors.h"
#include "common/log_level.h"
#include "common/numberings.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

namespace mp4w {

AudioEncoder::AudioEncoder() = default;
AudioEncoder::~AudioEncoder() = default;
AudioEncoder::AudioEncoder(AudioEncoder&&) noexcept = default;
AudioEncoder& AudioEncoder::operator=(AudioEncoder&&) noexcept = default;

bool AudioEncoder::isAudioKind(int codecKind) {
    return codecKind == static_cast<int>(CodecKind::Aac) ||
           codecKind == static_cast<int>(CodecKind::AmrNb);
}

namespace {

AVCodecID codecIdOf(int codecKind) {
    return codecKind == static_cast<int>(CodecKind::AmrNb) ? AV_CODEC_ID_AMR_NB : AV_CODEC_ID_AAC;
}

// FFmpeg's own AAC encoder, not whichever other one a build may rank first; none for
// AMR-NB, which the adapter encodes.
const AVCodec* libavcodecEncoder(AVCodecID codecId) {
    if (codecId != AV_CODEC_ID_AAC) return nullptr;
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    return codec != nullptr ? codec : avcodec_find_encoder(codecId);
}

}  // namespace

AVSampleFormat AudioEncoder::sampleFormatOf(int codecKind) {
    return preferredSampleFormat(libavcodecEncoder(codecIdOf(codecKind)), AV_SAMPLE_FMT_S16);
}

int AudioEncoder::open(int codecKind, int sampleRate, int channels, int bitRate, int codecFlags) {
    const AVCodecID codecId = codecIdOf(codecKind);
    const AVCodec* codec = libavcodecEncoder(codecId);
    EncoderContextPtr context(avcodec_alloc_context3(codec));
    if (!context) return AVERROR(ENOMEM);
    AVCodecContext* cc = context.get();
    cc->codec_type = AVMEDIA_TYPE_AUDIO;
    cc->codec_id = codecId;
    cc->bit_rate = bitRate;
    cc->sample_rate = sampleRate;
    cc->sample_fmt = sampleFormatOf(codecKind);
    av_channel_layout_default(&cc->ch_layout, channels);
    cc->time_base = AVRational{1, sampleRate};
    cc->flags |= codecFlags;
    std::unique_ptr<AmrNbEncoder> amrNb;
    if (codecId == AV_CODEC_ID_AMR_NB) {
        // No exception may cross the C interface.
        amrNb.reset(new (std::nothrow) AmrNbEncoder);
        if (!amrNb) return AVERROR(ENOMEM);
        if (const int opened = amrNb->open(cc); opened < 0) return opened;
    } else if (codec == nullptr) {
        return AVERROR_ENCODER_NOT_FOUND;
    } else if (const int opened = avcodec_open2(cc, codec, nullptr); opened < 0) {
        return opened;
    }
    PacketPtr packet(av_packet_alloc());
    if (!packet) return AVERROR(ENOMEM);

    codecContext_ = std::move(context);
    amrNb_ = std::move(amrNb);
    packet_ = std::move(packet);
    failed_ = false;
    settings_ = Settings{codecKind, sampleRate, channels, bitRate, codecFlags};
    return 0;
}

int AudioEncoder::restart() {
    AVCodecContext* old = codecContext_.release();
    AmrNbEncoder* oldAmrNb = amrNb_.release();
    (void)packet_.release();  // the ended thread may have been filling it
    const Settings s = settings_;
    const int opened = old == nullptr ? AVERROR(EINVAL)
                                      : open(s.codecKind, s.sampleRate, s.channels, s.bitRate, s.codecFlags);
    if (opened < 0) {
        codecContext_.reset(old);  // as a stream that gets nothing more
        amrNb_.reset(oldAmrNb);
        failed_ = true;
        return opened;
    }
    if (!sameGlobalHeader(*old, *codecContext_)) {
        failed_ = true;
        return AVERROR(EINVAL);
    }
    return 0;
}

bool AudioEncoder::takesShortLastFrame() const {
    return amrNb_ != nullptr ||  // pads with silence itself
           (codecContext_->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
}

int AudioEncoder::addStream(StreamMaker& streams) {
    const int index = streams.addStream(1, codecContext_.get(), AVRational{0, 0});
    if (index < 0) return index;
    streamIndex_ = index;
    return 0;
}

int AudioEncoder::encode(AudioWork& work, PacketSink& sink) {
    // A failed frame loses itself only: the encoder takes the next one, except once it
    // cannot go on; then every later frame is lost.
    int firstError = 0;
    auto note = [&](int error) {
        if (error >= 0) return;
        if (firstError == 0) firstError = error;
        if (encoderCannotGoOn(error)) failed_ = true;
    };
    for (FramePtr& frame : work.frames) {
        if (!failed_) {
            note(encodeFrame(frame.get(), sink));
        } else if (firstError == 0) {
            firstError = AVERROR_EOF;
        }
        frame.reset();  // its buffer goes back to the pool
    }
    work.frames.clear();
    if (work.endOfStream && !failed_) note(encodeFrame(nullptr, sink));
    work.endOfStream = false;
    return firstError;
}

// Sends one frame (null: the end of the stream) and hands on every packet it yields,
// each marked as a key packet. 0, or the encoder's error.
int AudioEncoder::encodeFrame(const AVFrame* frame, PacketSink& sink) {
    AVCodecContext* cc = codecContext_.get();
    AVPacket* packet = packet_.get();
    auto receiveAll = [&] {
        int received;
        while ((received = amrNb_ ? amrNb_->receivePacket(packet) : avcodec_receive_packet(cc, packet)) ==
               0) {
            packet->flags |= AV_PKT_FLAG_KEY;
            packet->time_base = cc->time_base;
            packet->stream_index = streamIndex_;
            sink.writePacket(packet);
        }
        return received == AVERROR(EAGAIN) || received == AVERROR_EOF ? 0 : received;
    };
    auto send = [&] { return amrNb_ ? amrNb_->sendFrame(frame) : avcodec_send_frame(cc, frame); };
    int sent = send();
    // Packets left behind by a failed call are taken first.
    if (sent == AVERROR(EAGAIN) && receiveAll() == 0) sent = send();
    if (sent < 0) return sent;
    return receiveAll();
}

}  // namespace mp4w
