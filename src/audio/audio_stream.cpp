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
    if (!SoundIntake::makeConverter(inputSampleRate, rate, channels,
                                    AudioEncoder::sampleFormatOf(codecKind), buffers)) {
        return -1;
    }
    AudioEncoder opened;
    if (opened.open(codecKind, rate, channels, bitRate, codecFlags) < 0) return -1;
    const AVCodecContext& parameters = opened.parameters();
    if (!SoundIntake::makeBuffers(parameters, buffers)) return -1;
    if (opened.addStream(streams) < 0) return -1;

    // From here nothing can fail.
    intake.start(std::move(buffers), channels, parameters.frame_size,
                 opened.takesShortLastFrame());
    encoder = std::move(opened);
    return 0;
}

}  // namespace mp4w
