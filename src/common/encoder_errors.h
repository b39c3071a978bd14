// Which encoder errors end a stream: FFmpeg's encoders lose the one frame that failed
// (out of memory, say) and take the next, except when they have ended or refuse every
// frame.
#pragma once

extern "C" {
#include <libavutil/error.h>
}

#include <cerrno>

namespace mp4w {

// Whether an encoder that gave this error takes no more frames: it has been drained
// (end of stream) or answers as an encoder that is not open.
inline bool encoderCannotGoOn(int error) {
    return error == AVERROR_EOF || error == AVERROR(EINVAL);
}

}  // namespace mp4w
