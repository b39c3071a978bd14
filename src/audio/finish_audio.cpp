// The end of the sound: nothing the host handed in is lost before the trailer.
#include "audio/amrnb_encoder.h"
#include "audio/audio_track.h"

namespace mp4w {

void AudioTrack::endStream(AudioWork& work) {
    if (!encoderReady()) return;
    // What the converter still holds, then the FIFO's last, short frame.
    while (convertIntoFifo(nullptr, 0) > 0) takeWholeAudioFrames(work);
    const int remainder = av_audio_fifo_size(audioFifo.get());
    FramePtr frame = remainder > 0 ? soundFrames.get() : nullptr;
    if (frame) {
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
        work.frames.push_back(std::move(frame));
    }
    work.endOfStream = true;
}

}  // namespace mp4w
