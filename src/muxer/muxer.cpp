#include "muxer/muxer.h"

#include <cstring>

#include "platform/fifo.h"
#include "platform/host_path.h"
#include "platform/read_back.h"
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

// Muxers of the QuickTime family: their index (the movie box) is written by the trailer
// and holds one entry per packet.
bool writesQuickTimeIndex(const AVOutputFormat* format) {
    static constexpr const char* kNames[] = {"mp4", "mov", "psp", "3gp", "3g2", "ipod", "ismv", "f4v"};
    for (const char* name : kNames) {
        if (strcmp(format->name, name) == 0) return true;
    }
    return false;
}

// One box of a QuickTime file: its type and where its body starts and ends.
struct Box {
    uint32_t type = 0;
    int64_t body = 0, end = 0;
};

constexpr uint32_t boxType(const char (&name)[5]) {
    return static_cast<uint32_t>(static_cast<uint8_t>(name[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(name[2])) << 8 | static_cast<uint8_t>(name[3]);
}

// The box at at, before end; at moves past it. False at the end or on a box that does
// not fit.
bool nextBox(AVIOContext* file, int64_t& at, int64_t end, Box& box) {
    if (at + 8 > end || avio_seek(file, at, SEEK_SET) < 0) return false;
    int64_t size = avio_rb32(file);
    box.type = avio_rb32(file);
    int64_t header = 8;
    if (size == 1) {
        size = static_cast<int64_t>(avio_rb64(file));
        header = 16;
    } else if (size == 0) {
        size = end - at;
    }
    if (file->error < 0 || size < header || size > end - at) return false;
    box.body = at + header;
    box.end = at + size;
    at = box.end;
    return true;
}

// The first child of parent of that type.
bool childBox(AVIOContext* file, const Box& parent, uint32_t type, Box& child) {
    int64_t at = parent.body;
    while (nextBox(file, at, parent.end, child)) {
        if (child.type == type) return true;
    }
    return false;
}

enum class SampleTables { Complete, Broken, Fragmented };

// Whether every track of the movie box has the sample table boxes FFmpeg's muxer
// writes for it: the mandatory ones, and for AAC sound with samples the roll group
// (whose allocation the muxer does not check). A fragmented file keeps its samples
// in fragments instead, which this does not look into.
[[nodiscard]] SampleTables sampleTables(AVIOContext* file) {
    const int64_t size = avio_size(file);
    if (size < 0) return SampleTables::Broken;
    const Box whole{0, 0, size};
    Box movie, extends;
    if (!childBox(file, whole, boxType("moov"), movie)) return SampleTables::Broken;
    if (childBox(file, movie, boxType("mvex"), extends)) return SampleTables::Fragmented;
    int64_t at = movie.body;
    Box track;
    while (nextBox(file, at, movie.end, track)) {
        if (track.type != boxType("trak")) continue;
        Box media, information, table;
        if (!childBox(file, track, boxType("mdia"), media) ||
            !childBox(file, media, boxType("minf"), information) ||
            !childBox(file, information, boxType("stbl"), table)) {
            return SampleTables::Broken;
        }
        bool has[6] = {};  // stsd, stts, stsc, stsz, a chunk offset box, the roll group
        int rollBoxes = 0;
        uint32_t sampleEntry = 0, samples = 0;
        int64_t inner = table.body;
        Box box;
        while (nextBox(file, inner, table.end, box)) {
            if (box.type == boxType("stsd")) {
                has[0] = true;
                // past version, flags, count, size
                if (avio_seek(file, box.body + 8 + 4, SEEK_SET) < 0) return SampleTables::Broken;
                sampleEntry = avio_rb32(file);
            } else if (box.type == boxType("stts")) {
                has[1] = true;
            } else if (box.type == boxType("stsc")) {
                has[2] = true;
            } else if (box.type == boxType("stsz")) {
                has[3] = true;
                // past version, flags, sample size
                if (avio_seek(file, box.body + 8, SEEK_SET) < 0) return SampleTables::Broken;
                samples = avio_rb32(file);
            } else if (box.type == boxType("stco") || box.type == boxType("co64")) {
                has[4] = true;
            } else if (box.type == boxType("sgpd") || box.type == boxType("sbgp")) {
                ++rollBoxes;
            }
        }
        has[5] = sampleEntry != boxType("mp4a") || samples == 0 || rollBoxes == 2;
        if (file->error < 0) return SampleTables::Broken;
        for (const bool found : has) {
            if (!found) return SampleTables::Broken;
        }
    }
    return SampleTables::Complete;
}

}  // namespace

Muxer::~Muxer() { discard(); }

void Muxer::discard() {
    readBack_.release();
    if (!formatContext_) return;
    // After finish(), or a set-up that failed: no written byte depends on this close.
    static_cast<void>(closeFile());
    formatContext_.reset();  // frees the streams with it
}

// The file is closed before the context is freed, since the context owns the byte
// stream record.
int Muxer::closeFile() {
    if ((formatContext_->oformat->flags & AVFMT_NOFILE) != 0) return 0;
    const platform::PipeWritesWithoutSignal quiet(writesToPipe_);  // the last bytes
    return avio_closep(&formatContext_->pb);
}

int Muxer::create(const AVOutputFormat* format, const std::string& fileName) {
    AVFormatContext* created = nullptr;
    const int allocated = avformat_alloc_output_context2(&created, format, nullptr, fileName.c_str());
    if (allocated < 0) return allocated;
    if (created == nullptr) return AVERROR(ENOMEM);
    formatContext_.reset(created);
    outputPath_ = fileName;
    outputUrl_ = platform::fileUrl(fileName.c_str());
    return 0;
}

// The muxer's only way to files: the host's own name through the file protocol. Muxers
// that open their outputs themselves (image sequences, playlists, segments, tee) are
// refused every other name, so nothing but the host's file is ever written.
int Muxer::openOnlyTheOutput(AVFormatContext* s, AVIOContext** pb, const char* url, int flags,
                             AVDictionary** options) {
    auto* self = static_cast<Muxer*>(s->opaque);
    if (self == nullptr || url == nullptr || self->outputUrl_ != url) return AVERROR(EPERM);
    // Opening a FIFO nobody reads would wait for a reader for good: a reader gets a few
    // seconds to come. When one is there, this end stays open until the byte stream has
    // its own, so that the reader sees no end of the stream in between.
    platform::FifoWriteEnd held;
    if ((flags & AVIO_FLAG_WRITE) != 0 && platform::isFifo(self->outputPath_.c_str())) {
        const int waited = held.open(self->outputPath_.c_str());
        if (waited < 0) return waited;
        self->writesToPipe_ = true;
    }
    AVDictionary* raw = nullptr;
    if (options != nullptr) av_dict_copy(&raw, *options, 0);
    if (av_dict_set(&raw, "protocol_whitelist", "file", 0) < 0) {
        av_dict_free(&raw);
        return AVERROR(ENOMEM);
    }
    const int result = avio_open2(pb, url, flags, &s->interrupt_callback, &raw);
    av_dict_free(&raw);
    // The file as it was created, to read its index back at the close even when it has
    // been renamed; none for anything but a regular file, or one this user cannot read.
    if (result >= 0 && !held.isOpen() && (flags & AVIO_FLAG_WRITE) != 0) {
        self->readBack_.hold(self->outputPath_.c_str());
    }
    return result;
}

int Muxer::setUp(const char* title) {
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
        return AVERROR(ENOMEM);
    }
    return 0;
}

int Muxer::openFile() {
    if ((formatContext_->oformat->flags & AVFMT_NOFILE) != 0) return 0;
    const int opened = formatContext_->io_open(formatContext_.get(), &formatContext_->pb,
                                               outputUrl_.c_str(), AVIO_FLAG_WRITE, nullptr);
    if (opened < 0) {
        discard();
        return opened;
    }
    return 0;
}

int Muxer::addStream(int id, const AVCodecContext* encoder, AVRational frameRate) {
    if (!formatContext_) return AVERROR(EINVAL);
    CodecParametersPtr parameters(avcodec_parameters_alloc());
    if (!parameters) return AVERROR(ENOMEM);
    if (const int copied = avcodec_parameters_from_context(parameters.get(), encoder); copied < 0) {
        return copied;
    }
    AVStream* stream = avformat_new_stream(formatContext_.get(), nullptr);
    if (stream == nullptr) return AVERROR(ENOMEM);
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
    packetsWritten_.assign(formatContext_->nb_streams, 0);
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
    const int streamIndex = packet->stream_index;
    const bool empty = packet->size == 0;  // muxers drop empty packets
    const platform::PipeWritesWithoutSignal quiet(writesToPipe_);
    const int64_t before = journal_ != nullptr ? avio_tell(formatContext_->pb) : 0;
    if (journal_ != nullptr) journal_->handing(*packet, *stream);
    int result = av_interleaved_write_frame(formatContext_.get(), packet);
    if (result >= 0 && !empty) ++packetsWritten_[static_cast<size_t>(streamIndex)];
    av_packet_unref(packet);  // a no-op after a successful write; frees it after a failed one
    if (journal_ != nullptr) noteWrite(journal_->written(formatContext_->pb, before, result));
    // The byte stream keeps its own error when a buffered write fails later.
    if (result >= 0 && formatContext_->pb != nullptr && formatContext_->pb->error < 0) {
        result = formatContext_->pb->error;
    }
    noteWrite(result);
}

int Muxer::finish() {
    if (!formatContext_) return 0;
    const platform::PipeWritesWithoutSignal quiet(writesToPipe_);
    bool seekableFile = false;
    if (headerWritten_) {
        // Tried also after a failed write: a file that lost a packet may still be readable.
        noteWrite(av_write_trailer(formatContext_.get()));
        AVIOContext* pb = formatContext_->pb;
        if (pb != nullptr) {
            avio_flush(pb);
            noteWrite(pb->error);
            seekableFile = !writesToPipe_ && (pb->seekable & AVIO_SEEKABLE_NORMAL) != 0;
        }
    }
    const int closed = closeFile();
    if (headerWritten_) noteWrite(closed);
    // Reading the movie box back is cheap (no media is read) and the file stays as it is.
    if (writeError_ == 0 && seekableFile && writesQuickTimeIndex(formatContext_->oformat)) {
        noteWrite(checkIndex());
    }
    return writeError_;
}

// The closed file read again: its sample tables, then the index the QuickTime demuxer
// makes of them (no media is read). Through the descriptor opened with the file, or on
// Windows (where an open file keeps its name) by its name through the file protocol.
// 0 when it holds every packet written, AVERROR_INVALIDDATA when it does not, or the
// error that kept it from being read.
int Muxer::checkIndex() const {
    const AVInputFormat* demuxer = av_find_input_format("mov");
    if (demuxer == nullptr) return AVERROR_DEMUXER_NOT_FOUND;
    AVDictionary* rawOptions = nullptr;
    if (av_dict_set(&rawOptions, "protocol_whitelist", "file", 0) < 0 ||
        av_dict_set(&rawOptions, "enable_drefs", "0", 0) < 0) {
        av_dict_free(&rawOptions);
        return AVERROR(ENOMEM);
    }
    DictionaryPtr options(rawOptions);
    if (!readBack_.readable()) return 0;  // nothing to read it by: as the writes said
    platform::ReadBackBytes bytes;
    rawOptions = options.release();
    const int readable = readBack_.open(outputUrl_, &rawOptions, bytes);
    options.reset(rawOptions);
    if (readable < 0) return readable;
    const SampleTables tables = sampleTables(bytes.get());
    if (tables == SampleTables::Fragmented) return 0;  // as the writes said
    if (tables == SampleTables::Broken) return AVERROR_INVALIDDATA;
    if (const int64_t back = avio_seek(bytes.get(), 0, SEEK_SET); back < 0) return static_cast<int>(back);
    AVFormatContext* raw = avformat_alloc_context();
    if (raw == nullptr) return AVERROR(ENOMEM);
    raw->pb = bytes.get();  // custom I/O: closing the reader leaves it to bytes
    rawOptions = options.release();
    // On failure avformat_open_input frees the context itself.
    const int opened = avformat_open_input(&raw, "", demuxer, &rawOptions);
    options.reset(rawOptions);
    if (opened < 0) return opened;
    const InputContextPtr reader(raw);
    // The muxer leaves out the track of a stream that got no packet.
    std::vector<int64_t> tracks;
    for (const int64_t packets : packetsWritten_) {
        if (packets > 0) tracks.push_back(packets);
    }
    if (reader->nb_streams != tracks.size()) return AVERROR_INVALIDDATA;
    for (unsigned i = 0; i < reader->nb_streams; ++i) {
        if (avformat_index_get_entries_count(reader->streams[i]) != tracks[i]) return AVERROR_INVALIDDATA;
    }
    return 0;
}

}  // namespace mp4w
