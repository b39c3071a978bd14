#include "muxer/muxer.h"

#include <cstring>

#if !defined(_WIN32)
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/platform.h"
#include "recovery/recovery_journal.h"

namespace mp4w {
namespace {

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// How a muxer measures its title field, and the most it holds.
enum class TitleUnit { Bytes, Characters, Utf16Units };
struct TitleLimit {
    const char* muxer;
    TitleUnit unit;
    size_t most;
};
constexpr TitleLimit kTitleLimits[] = {
    {"psp", TitleUnit::Characters, 32761},  // (characters + 1) x 2 + 10 in 16 bits
    {"mov", TitleUnit::Bytes, 65535},       // the byte count in 16 bits
    {"asf", TitleUnit::Utf16Units, 32766},  // UTF-16 bytes with the terminator in 16 bits
    {"asf_stream", TitleUnit::Utf16Units, 32766},
    {"mpegts", TitleUnit::Bytes, 254},      // the service name, 8 bits with its marker
    {"nut", TitleUnit::Bytes, 1023},        // FFmpeg's reader drops longer values
};

// The title cut, before a UTF-8 character, to what the container's title field holds;
// the other containers take any length.
std::string fittingTitle(const char* muxerName, const std::string& title) {
    for (const TitleLimit& limit : kTitleLimits) {
        if (strcmp(muxerName, limit.muxer) != 0) continue;
        size_t used = 0;
        for (size_t i = 0; i < title.size();) {
            size_t next = i + 1;
            while (next < title.size() && continuationByte(title[next])) ++next;
            const size_t cost = limit.unit == TitleUnit::Bytes        ? next - i
                                : limit.unit == TitleUnit::Characters ? 1
                                : static_cast<unsigned char>(title[i]) >= 0xF0 ? 2 : 1;
            if (used + cost > limit.most) return title.substr(0, i);
            used += cost;
            i = next;
        }
    }
    return title;
}

// Whether the container can carry the codec so that readers find it. Muxers that do not
// say carry their own default codecs; MPEG-TS has stream types for MPEG-4 video and AAC
// (H.263 and AMR-NB would go in as private data no reader decodes); MPEG program
// streams carry MPEG-4 video, which readers find by its start codes.
bool carries(const AVOutputFormat* format, AVCodecID codec) {
    const int answer = avformat_query_codec(format, codec, FF_COMPLIANCE_NORMAL);
    if (answer >= 0) return answer > 0;
    if (codec == format->video_codec || codec == format->audio_codec) return true;
    if (strcmp(format->name, "mpegts") == 0) {
        return codec == AV_CODEC_ID_MPEG4 || codec == AV_CODEC_ID_AAC;
    }
    if (strcmp(format->name, "mpeg") == 0) return codec == AV_CODEC_ID_MPEG4;
    return false;
}

}  // namespace

Muxer::~Muxer() { discard(); }

void Muxer::discard() {
    if (!formatContext_) return;
    closeFile();
    formatContext_.reset();  // frees the streams with it
}

// The file is closed before the context is freed, since the context owns the byte
// stream record.
int Muxer::closeFile() {
    if ((formatContext_->oformat->flags & AVFMT_NOFILE) != 0) return 0;
    const platform::PipeWritesWithoutSignal quiet(writesToPipe_);  // the last bytes
    return avio_closep(&formatContext_->pb);
}

bool Muxer::create(const AVOutputFormat* format, const std::string& fileName) {
    AVFormatContext* created = nullptr;
    if (avformat_alloc_output_context2(&created, format, nullptr, fileName.c_str()) < 0 ||
        created == nullptr) {
        return false;
    }
    formatContext_.reset(created);
    outputPath_ = fileName;
    outputUrl_ = platform::fileUrl(fileName.c_str());
    return true;
}

// The muxer's only way to files: the host's own name through the file protocol. Muxers
// that open their outputs themselves (image sequences, playlists, segments, tee) are
// refused every other name, so nothing but the host's file is ever written.
int Muxer::openOnlyTheOutput(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                             AVDictionary** options) {
    auto* self = static_cast<Muxer*>(s->opaque);
    if (self == nullptr || url == nullptr || self->outputUrl_ != url) return AVERROR(EPERM);
#if !defined(_WIN32)
    // Opening a FIFO nobody reads would wait for a reader for good: a reader gets a few
    // seconds to come. When one is there, this end stays open until the byte stream has
    // its own, so that the reader sees no end of the stream in between.
    int held = -1;
    struct stat status;
    if ((flags & AVIO_FLAG_WRITE) != 0 && ::stat(self->outputPath_.c_str(), &status) == 0 &&
        S_ISFIFO(status.st_mode)) {
        held = platform::openWaitingForReader(self->outputPath_.c_str(), O_WRONLY | O_CLOEXEC,
                                              platform::kFifoReaderWaitMilliseconds);
        if (held < 0) return AVERROR(errno);
        self->writesToPipe_ = true;
    }
    struct HeldEnd {
        int fd;
        ~HeldEnd() {
            if (fd >= 0) ::close(fd);
        }
    } heldEnd{held};
#endif
    AVDictionary* raw = nullptr;
    if (options != nullptr) av_dict_copy(&raw, *options, 0);
    if (av_dict_set(&raw, "protocol_whitelist", "file", 0) < 0) {
        av_dict_free(&raw);
        return AVERROR(ENOMEM);
    }
    const int result = avio_open2(pb, url, flags, &s->interrupt_callback, &raw);
    av_dict_free(&raw);
    return result;
}

bool Muxer::setUp(const char* title) {
    // Every name the muxer uses is the file protocol's: no network, no other process.
    av_freep(&formatContext_->url);
    formatContext_->url = av_strdup(outputUrl_.c_str());
    formatContext_->protocol_whitelist = av_strdup("file");
    formatContext_->opaque = this;
    formatContext_->io_open = openOnlyTheOutput;
    if (formatContext_->url == nullptr || formatContext_->protocol_whitelist == nullptr ||
        (title != nullptr &&
         av_dict_set(&formatContext_->metadata, "title",
                     fittingTitle(formatContext_->oformat->name, platform::hostTextToUtf8(title)).c_str(), 0) < 0)) {
        discard();
        return false;
    }
    return true;
}

bool Muxer::openFile() {
    if ((formatContext_->oformat->flags & AVFMT_NOFILE) == 0 &&
        formatContext_->io_open(formatContext_.get(), &formatContext_->pb, outputUrl_.c_str(),
                               AVIO_FLAG_WRITE, nullptr) < 0) {
        discard();
        return false;
    }
    return true;
}

int Muxer::addStream(int id, const AVCodecContext* encoder, AVRational frameRate) {
    if (!formatContext_) return -1;
    CodecParametersPtr parameters(avcodec_parameters_alloc());
    if (!parameters || avcodec_parameters_from_context(parameters.get(), encoder) < 0) return -1;
    AVStream* stream = avformat_new_stream(formatContext_.get(), nullptr);
    if (stream == nullptr) return -1;
    // From here nothing can fail: the stream takes the parameters made above.
    AVCodecParameters* empty = stream->codecpar;
    stream->codecpar = parameters.release();
    parameters.reset(empty);
    stream->id = id;
    stream->time_base = encoder->time_base;
    if (frameRate.num > 0 && frameRate.den > 0) {
        // Readers take the frame rate from the stream (the PSP metadata box among them).
        stream->avg_frame_rate = frameRate;
        stream->r_frame_rate = frameRate;
    }
    return stream->index;
}

int Muxer::writeHeader() {
    // A second attempt after a failure is refused too: FFmpeg's muxers do not expect one
    // (the AVI muxer would allocate its stream records again and lose the first ones).
    if (!formatContext_ || headerTried_) return AVERROR(EINVAL);
    headerTried_ = true;
    for (unsigned i = 0; i < formatContext_->nb_streams; ++i) {
        if (!carries(formatContext_->oformat, formatContext_->streams[i]->codecpar->codec_id)) {
            return AVERROR(EINVAL);
        }
    }
    const platform::PipeWritesWithoutSignal quiet(writesToPipe_);
    const int result = avformat_write_header(formatContext_.get(), nullptr);
    headerWritten_ = result >= 0;
    if (headerWritten_ && journal_ != nullptr) noteWrite(journal_->start(*formatContext_));
    return result;
}

bool Muxer::fileLost() const {
    // FFmpeg's byte stream writes nothing more once a write has failed.
    return formatContext_ && formatContext_->pb != nullptr && formatContext_->pb->error < 0;
}

void Muxer::noteWrite(int result) {
    if (result < 0 && writeError_ == 0) writeError_ = result;
}

void Muxer::writePacket(AVPacket* packet) {
    if (!headerWritten_) {
        av_packet_unref(packet);
        return;
    }
    const AVStream* stream = formatContext_->streams[packet->stream_index];
    av_packet_rescale_ts(packet, packet->time_base, stream->time_base);
    const platform::PipeWritesWithoutSignal quiet(writesToPipe_);
    const int64_t before = journal_ != nullptr ? avio_tell(formatContext_->pb) : 0;
    if (journal_ != nullptr) journal_->handing(*packet, *stream);
    int result = av_interleaved_write_frame(formatContext_.get(), packet);
    av_packet_unref(packet);  // a no-op after a successful write; frees it after a failed one
    if (journal_ != nullptr) noteWrite(journal_->written(formatContext_->pb, before, result));
    // The byte stream keeps its own error when a buffered write fails later.
    if (result >= 0 && formatContext_->pb != nullptr && formatContext_->pb->error < 0) {
        result = formatContext_->pb->error;
    }
    noteWrite(result);
}

bool Muxer::finish() {
    if (!formatContext_) return true;
    const platform::PipeWritesWithoutSignal quiet(writesToPipe_);
    if (headerWritten_) {
        // Tried also after a failed write: a file that lost a packet may still be readable.
        noteWrite(av_write_trailer(formatContext_.get()));
        AVIOContext* pb = formatContext_->pb;
        if (pb != nullptr) {
            avio_flush(pb);
            noteWrite(pb->error);
        }
    }
    const int closed = closeFile();
    if (headerWritten_) noteWrite(closed);
    return writeError_ == 0;
}

}  // namespace mp4w
