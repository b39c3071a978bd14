#include "audio/audio_stream.h"

namespace mp4w {

int openAudioStream(StreamMaker& streams, SoundIntake& intake, AudioEncoder& encoder,
                    int codecKind, int inputSampleRate, int bitRate, OutputMode outputMode,
                    int codecFlags) {
    int rate = inputSampleRate;
    int channels = 2;
    if (rate != 24000 && outputMode == OutputMode::Psp) rate = 24000;
    if (outputMode == OutputMode::NarrowbandAudio) {
        channels = 1;
        rate = 8000;
    }

    // Everything is made first and joins the intake, the encoder and the muxer only once
    // all of it is ready, so that a refused call leaves them as they were.
    SoundIntake::Buffers buffers;
    if (const int made = SoundIntake::makeConverter(inputSampleRate, rate, channels,
                                                    AudioEncoder::sampleFormatOf(codecKind), buffers);
        made < 0) {
        return made;
    }
    AudioEncoder opened;
    if (const int made = opened.open(codecKind, rate, channels, bitRate, codecFlags); made < 0) return made;
    const AVCodecContext& parameters = opened.parameters();
    if (const int made = SoundIntake::makeBuffers(parameters, buffers); made < 0) return made;
    if (const int added = opened.addStream(streams); added < 0) return added;

    // From here nothing can fail.
    intake.start(std::move(buffers), channels, parameters.frame_size,
                 opened.takesShortLastFrame());
    encoder = std::move(opened);
    return 0;
}

}  // namespace mp4w
