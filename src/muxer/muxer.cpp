#include "muxer/muxer.h"

#include "platform/platform.h"

namespace mp4w {

Muxer::~Muxer() { discard(); }

void Muxer::discard() {
    if (!formatContext) return;
    // The file is closed before the context is freed, since the context owns the byte
    // stream record.
    if ((formatContext->oformat->flags & AVFMT_NOFILE) == 0) avio_closep(&formatContext->pb);
    formatContext.reset();  // frees the streams with it
}

bool Muxer::create(const AVOutputFormat* format, const std::string& fileName) {
    AVFormatContext* created = nullptr;
    if (avformat_alloc_output_context2(&created, format, nullptr, fileName.c_str()) < 0 ||
        created == nullptr) {
        return false;
    }
    formatContext.reset(created);
    return true;
}

bool Muxer::setTitle(const char* title) {
    if (title != nullptr && av_dict_set(&formatContext->metadata, "title", title, 0) < 0) {
        discard();
        return false;
    }
    return true;
}

bool Muxer::openFile(const std::string& fileName) {
    if ((formatContext->oformat->flags & AVFMT_NOFILE) == 0) {
        const std::string url = platform::fileUrl(fileName.c_str());
        if (avio_open(&formatContext->pb, url.c_str(), AVIO_FLAG_WRITE) < 0) {
            discard();
            return false;
        }
    }
    return true;
}

AVStream* Muxer::addStream(int id) {
    if (!formatContext) return nullptr;
    AVStream* stream = avformat_new_stream(formatContext.get(), nullptr);
    if (stream != nullptr) stream->id = id;
    return stream;
}

int Muxer::writeHeader() {
    // A second attempt after a failure is refused too: FFmpeg's muxers do not expect one
    // (the AVI muxer would allocate its stream records again and lose the first ones).
    if (!formatContext || headerTried_) return AVERROR(EINVAL);
    headerTried_ = true;
    const int result = avformat_write_header(formatContext.get(), nullptr);
    headerWritten_ = result >= 0;
    return result;
}

void Muxer::writePacket(AVPacket* packet) {
    if (!headerWritten_) {
        av_packet_unref(packet);
        return;
    }
    const AVStream* stream = formatContext->streams[packet->stream_index];
    av_packet_rescale_ts(packet, packet->time_base, stream->time_base);
    av_interleaved_write_frame(formatContext.get(), packet);
    av_packet_unref(packet);  // a no-op after a successful write; frees it after a failed one
}

void Muxer::writeTrailer() {
    if (headerWritten_) av_write_trailer(formatContext.get());
}

}  // namespace mp4w
