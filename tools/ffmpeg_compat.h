// The answers to FFmpeg's moved fields and calls, shared with the library.
#pragma once

#include "ffmpeg/ffmpeg_compat.h"

namespace cli {

using mp4w::frameDuration;
using mp4w::isInterlacedFrame;
using mp4w::isKeyFrame;
using mp4w::newStreamSideData;
using mp4w::streamSideData;
using mp4w::supportedSampleRates;

}  // namespace cli
