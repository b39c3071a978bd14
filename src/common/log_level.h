// The level of FFmpeg's log lines from the library's own encoders. The host's log level
// and callback stay the host's.
#pragma once

#include <memory>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace mp4w {

// An encoder's context. While it encodes, its lines come at the levels FFmpeg gives
// them, so a host sees its warnings and errors as such. Its only info lines are the
// statistics it gives when it is freed (the AAC encoder's "Qavg"): those alone go one
// step down, below FFmpeg's default level.
struct EncoderContextDeleter {
    void operator()(AVCodecContext* p) const {
        p->log_level_offset = AV_LOG_VERBOSE - AV_LOG_INFO;
        avcodec_free_context(&p);
    }
};
using EncoderContextPtr = std::unique_ptr<AVCodecContext, EncoderContextDeleter>;

}  // namespace mp4w
