#include "pipeline/emit_packet.h"

namespace mp4w {

int emitPacket(AVFormatContext* formatContext, bool headerWritten, const AVRational& codecTimeBase,
               AVStream* stream, AVPacket* packet, KeyRule keyRule) {
    if (!headerWritten) {
        av_packet_unref(packet);
        return AVERROR(EINVAL);
    }
    av_packet_rescale_ts(packet, codecTimeBase, stream->time_base);
    if (keyRule == KeyRule::Always) packet->flags |= AV_PKT_FLAG_KEY;
    packet->stream_index = stream->index;
    int result = av_interleaved_write_frame(formatContext, packet);
    av_packet_unref(packet);  // a no-op after a successful write; frees it after a failed one
    // The byte stream keeps its own error when a buffered write fails later.
    if (result >= 0 && formatContext->pb != nullptr && formatContext->pb->error < 0) {
        result = formatContext->pb->error;
    }
    return result;
}

}  // namespace mp4w
