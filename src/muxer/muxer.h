// The output file: the muxer context, its byte stream, the header state, the packets
// in the order they are handed in, and the trailer.
#pragma once

#include <string>

#include "context/av_ptr.h"
#include "context/packet_sink.h"

namespace mp4w {

class Muxer final : public PacketSink {
public:
    Muxer() = default;
    ~Muxer();
    Muxer(const Muxer&) = delete;
    Muxer& operator=(const Muxer&) = delete;

    // Creation, in this order; each false leaves the muxer closed (no context).
    bool create(const AVOutputFormat* format, const std::string& fileName);
    bool setTitle(const char* title);
    bool openFile(const std::string& fileName);
    void discard();

    bool isOpen() const { return formatContext != nullptr; }
    bool headerWritten() const { return headerWritten_; }

    // A new stream with the given id; null on failure or on a closed muxer.
    AVStream* addStream(int id);
    // One attempt only; returns FFmpeg's result, AVERROR(EINVAL) for a second one.
    int writeHeader();
    // Rescales to the stream's time base and interleaves. Without a written header the
    // packet is dropped. A failed write loses that packet; encoding goes on.
    void writePacket(AVPacket* packet) override;
    // The trailer, after a written header.
    void writeTrailer();

    // For tests: the muxer context, or null.
    const AVFormatContext* context() const { return formatContext.get(); }

private:
    OutputContextPtr formatContext;
    bool headerWritten_ = false;  // packets and the trailer need a written header
    bool headerTried_ = false;    // the muxers take one attempt at the header
};

}  // namespace mp4w
