// The end of the sound: nothing the host handed in is lost before the trailer.
#include "audio/amrnb_encoder.h"
#include "audio/audio_track.h"

namespace mp4w {

int AudioTrack::endStream(AudioWork& work) {
    if (!encoderReady()) return 0;
    work.endOfStream = true;
    // What the converter still holds, then the FIFO's last, short frame.
    int drained;
    while ((drained = convertIntoFifo(nullptr, 0)) > 0) {
        const int framed = takeWholeAudioFrames(work);
        if (framed < 0) return framed;
    }
    if (drained < 0) return drained;
    // Whole frames that a failure left in the FIFO go first: the last frame takes less
    // than one frame's samples.
    const int framed = takeWholeAudioFrames(work);
    if (framed < 0) return framed;
    const int remainder = av_audio_fifo_size(audioFifo.get());
    if (remainder > 0) {
        FramePtr frame = soundFrames.get();
        if (!frame) return AVERROR(ENOMEM);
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
    return 0;
}

}  // namespace mp4w
