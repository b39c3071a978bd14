// Adding the audio stream: the one place the sound intake and the audio encoder are set
// up together, before any encoder thread runs.
#pragma once

#include "audio/audio_encoder.h"
#include "audio/sound_intake.h"
#include "common/numberings.h"
#include "common/stream_maker.h"

namespace mp4w {

// Opens the encoder at the profile's rate and channels, makes the intake's converter
// and buffers for it and adds the stream through streams: 0, or a negative error with
// the intake, the encoder and the muxer as they were.
[[nodiscard]] int openAudioStream(StreamMaker& streams, SoundIntake& intake, AudioEncoder& encoder,
                    int codecKind, int inputSampleRate, int bitRate, OutputMode outputMode,
                    int codecFlags);

}  // namespace mp4w
