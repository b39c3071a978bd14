#include "pipeline/emit_packet.h"

namespace mp4w {

void emitPacket(AVFormatContext* formatContext, bool headerWritten, const AVRational& codecTimeBase,
                AVStream* stream, AVPacket* packet, KeyRule keyRule) {
    if (!headerWritten) {
        av_packet_unref(packet);
        return;
    }
    av_packet_rescale_ts(packet, codecTimeBase, stream->time_base);
    if (keyRule == KeyRule::Always) packet->flags |= AV_PKT_FLAG_KEY;
    packet->stream_index = stream->index;
    av_interleaved_write_frame(formatContext, packet);
    av_packet_unref(packet);  // a no-op after a successful write; frees it after a failed one
}

}  // namespace mp4w
