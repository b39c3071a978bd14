// Adding the video stream: the one place the picture intake and the video encoder are
// set up together, before any encoder thread runs.
#pragma once

#include "common/stream_maker.h"
#include "video/picture_intake.h"
#include "video/video_encoder.h"

namespace mp4w {

// Opens the encoder for the intake's output size, makes the intake's buffers and adds
// the stream through streams: 0, or a negative error with the intake, the encoder and
// the muxer as they were (also when a rate the host gave before cannot be converted to
// this one). rateLimit: see VideoEncoder::open.
[[nodiscard]] int openVideoStream(StreamMaker& streams, PictureIntake& intake, VideoEncoder& encoder,
                    int codecKind, int bitRate, int timeBaseDen, int timeBaseNum, int codecFlags,
                    bool rateLimit = false);

}  // namespace mp4w
