// The end of the sound: nothing the host handed in is lost before the trailer.
#include "audio/amrnb_encoder.h"
#include "audio/audio_track.h"

namespace mp4w {

void AudioTrack::finish(PacketSink& sink) {
    if (encoderReady()) {
        // What the converter still holds, then the FIFO's last, short frame.
        while (convertIntoFifo(nullptr, 0) > 0) encodeWholeAudioFrames(sink);
        const int remainder = av_audio_fifo_size(audioFifo.get());
        AVFrame* frame = audioSampleBuffer.get();
        if (remainder > 0 && av_frame_make_writable(frame) >= 0) {
            const bool shortFrameAllowed =
                amrNbEncoder != nullptr ||  // pads with silence itself
                (audioCodecContext->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
            const int frameSize = audioCodecContext->frame_size;
            if (!shortFrameAllowed) {
                av_samples_set_silence(frame->data, remainder, frameSize - remainder,
                                       frame->ch_layout.nb_channels,
                                       static_cast<AVSampleFormat>(frame->format));
            }
            av_audio_fifo_read(audioFifo.get(), reinterpret_cast<void**>(frame->data), remainder);
            frame->nb_samples = shortFrameAllowed ? remainder : frameSize;
            frame->pts = audioSamplesSent;
            audioSamplesSent += remainder;
            encodeAudioFrame(frame, sink);
        }
        encodeAudioFrame(nullptr, sink);
    }
}

}  // namespace mp4w
