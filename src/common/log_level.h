// The level of FFmpeg's log lines from the library's own codec contexts. The host's log
// level and callback stay the host's.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace mp4w {

// One step down: the encoders' info lines (their statistics at close) go below the
// default level, while their warnings and errors still show (as info and warning).
inline void quietInfoLines(AVCodecContext* context) {
    context->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
}

}  // namespace mp4w
