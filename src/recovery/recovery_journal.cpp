#include "recovery/recovery_journal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
}

#include "platform/durable_file.h"
#include "platform/process.h"

namespace mp4w {
namespace {

constexpr int kMostIntervalMs = 3600 * 1000;

journal::Rational rationalOf(AVRational value) { return {value.num, value.den}; }

journal::Metadata metadataOf(const AVDictionary* dictionary) {
    journal::Metadata entries;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(dictionary, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr &&
           entries.size() < journal::kMostMetadata) {
        entries.emplace_back(entry->key, entry->value);
    }
    return entries;
}

// What a stream's codec parameters say: the codec, the picture's or the sound's shape,
// and the codec's set-up bytes.
journal::Stream codecParametersOf(const AVCodecParameters& p) {
    journal::Stream s;
    s.codecType = p.codec_type;
    s.codecId = p.codec_id;
    s.codecTag = p.codec_tag;
    s.format = p.format;
    s.bitRate = p.bit_rate;
    s.bitsPerCodedSample = p.bits_per_coded_sample;
    s.bitsPerRawSample = p.bits_per_raw_sample;
    s.profile = p.profile;
    s.level = p.level;
    s.width = p.width;
    s.height = p.height;
    s.sampleAspectRatio = rationalOf(p.sample_aspect_ratio);
    s.sampleRate = p.sample_rate;
    s.channels = p.ch_layout.nb_channels;
    s.channelMask = p.ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? p.ch_layout.u.mask : 0;
    s.frameSize = p.frame_size;
    s.blockAlign = p.block_align;
    s.initialPadding = p.initial_padding;
    s.trailingPadding = p.trailing_padding;
    s.videoDelay = p.video_delay;
    s.fieldOrder = p.field_order;
    s.colorRange = p.color_range;
    s.colorPrimaries = p.color_primaries;
    s.colorTrc = p.color_trc;
    s.colorSpace = p.color_space;
    s.chromaLocation = p.chroma_location;
    if (p.extradata != nullptr && p.extradata_size > 0) s.extradata.assign(p.extradata, p.extradata + p.extradata_size);
    return s;
}

// A stream as the muxer set it up, with the time base it was added with.
journal::Stream streamOf(const AVStream& stream, journal::Rational addedTimeBase) {
    journal::Stream s = codecParametersOf(*stream.codecpar);
    s.id = stream.id;
    s.timeBase = addedTimeBase;
    s.muxerTimeBase = rationalOf(stream.time_base);
    s.averageFrameRate = rationalOf(stream.avg_frame_rate);
    s.realFrameRate = rationalOf(stream.r_frame_rate);
    s.metadata = metadataOf(stream.metadata);
    return s;
}

// Whether the interleaver writes NEXT after PACKET: later dts first, ties by stream.
bool comesAfter(const journal::Packet& next, AVRational nextBase, const journal::Packet& packet,
                AVRational packetBase) {
    const int order = av_compare_ts(next.dts, nextBase, packet.dts, packetBase);
    if (order == 0) return packet.stream < next.stream;
    return order > 0;
}

// Both files to the disk: 0, or the first failure's error.
[[nodiscard]] int syncBoth(int dataFd, int journalFd) {
    if (const int synced = platform::syncToDisk(dataFd); synced != 0) return synced;
    return platform::syncToDisk(journalFd);
}

// Keeps the first error.
void noteSyncResult(int& error, int result) {
    if (result != 0 && error == 0) error = result;
}

}  // namespace

RecoveryJournal::~RecoveryJournal() { finish(false); }

int RecoveryJournal::intervalFromEnvironment() {
    const std::string text = platform::environmentText("MP4WRITER_RECOVERY");
    if (text.empty() || text.size() > 7) return 0;
    int value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + (c - '0');
    }
    return value <= kMostIntervalMs ? value : 0;
}

bool RecoveryJournal::covers(const AVOutputFormat* format) {
    static constexpr const char* kNames[] = {"mp4", "mov", "3gp", "3g2", "psp", "ipod"};
    for (const char* name : kNames) {
        if (std::strcmp(format->name, name) == 0) return true;
    }
    return false;
}

int RecoveryJournal::open(const std::string& hostPath, const AVFormatContext& context, int profile,
                          int intervalMs, bool syncOnThisThread) {
    if (state_ != State::Off || intervalMs <= 0) return AVERROR(EINVAL);
    path_ = journal::recoveryPathFor(hostPath);
    if (const int formed = syncThread_.form(); formed != 0) return formed;
    try {
        for (unsigned i = 0; i < context.nb_streams; ++i) timeBases_.push_back(rationalOf(context.streams[i]->time_base));
    } catch (...) {
        return AVERROR(ENOMEM);
    }
    // A file of that name is replaced only when it is an earlier recovery file.
    int fd = platform::createNewFile(path_);
    if (fd == AVERROR(EEXIST)) {
        fd = platform::openExistingFile(path_);
        if (fd >= 0) {
            char start[sizeof journal::kMagic] = {};
            const int got = platform::readSome(fd, start, sizeof start);
            const bool ours = got == static_cast<int>(sizeof start) &&
                              std::memcmp(start, journal::kMagic, sizeof start) == 0;
            if (!platform::isRegularFile(fd) || (got != 0 && !ours) || platform::emptyFile(fd) < 0) {
                platform::closeFile(fd);
                fd = AVERROR(EEXIST);
            }
        }
    }
    if (fd < 0) return fd;
    files_.journal = fd;
    const int dataFd = platform::openForSync(hostPath);
    if (dataFd < 0) {
        closeFiles(true);
        return dataFd;
    }
    files_.data = dataFd;
    profile_ = profile;
    period_ = std::chrono::milliseconds(std::max(1, intervalMs / 2));
    syncInline_ = syncOnThisThread;
    state_ = State::Opened;
    return 0;
}

int RecoveryJournal::start(const AVFormatContext& context) {
    if (state_ != State::Opened) return 0;
    state_ = State::Stopped;
    if (context.pb == nullptr || context.nb_streams != timeBases_.size()) return AVERROR_BUG;
    nextOffset_ = avio_tell(context.pb);
    if (const int error = writeHeaderRecord(context); error != 0) return error;
    startSyncThread();
    state_ = State::Recording;
    requestSync();
    nextCommit_ = std::chrono::steady_clock::now() + period_;
    return syncError();
}

// The header record, with room made for the first packets' records.
int RecoveryJournal::writeHeaderRecord(const AVFormatContext& context) {
    std::vector<uint8_t> bytes;
    try {
        bytes = journal::Writer::start(headerOf(context));
        written_.reserve(256);
    } catch (...) {
        return AVERROR(ENOMEM);
    }
    return writeJournal(bytes);
}

// The file as the muxer set it up: its muxer, profile and metadata, where the packets
// start, and every stream.
journal::Header RecoveryJournal::headerOf(const AVFormatContext& context) const {
    journal::Header header;
    header.muxer = context.oformat->name;
    header.profile = profile_;
    header.dataStart = static_cast<uint64_t>(nextOffset_);
    header.metadata = metadataOf(context.metadata);
    for (unsigned i = 0; i < context.nb_streams; ++i) {
        header.streams.push_back(streamOf(*context.streams[i], timeBases_[i]));
    }
    return header;
}

// Unless the host's thread syncs; where no thread can start, it does.
void RecoveryJournal::startSyncThread() {
    if (syncInline_) return;
    syncInline_ = syncThread_.start([files = files_](SyncRequests& requests) { syncWhenAsked(requests, files); },
                                    "mp4w-sync") != 0;
}

void RecoveryJournal::handing(const AVPacket& packet, const AVStream& stream) {
    if (state_ != State::Recording || packet.size <= 0) return;  // the muxers drop empty packets
    Held held;
    held.packet.stream = static_cast<uint32_t>(packet.stream_index);
    held.packet.key = (packet.flags & AV_PKT_FLAG_KEY) != 0;
    held.packet.size = static_cast<uint32_t>(packet.size);
    held.packet.pts = packet.pts;
    held.packet.dts = packet.dts;
    held.packet.duration = packet.duration;
    held.packet.crc = journal::crc32(packet.data, static_cast<size_t>(packet.size));
    held.timeBase = stream.time_base;
    handedEndMicros_ = std::max(handedEndMicros_, av_rescale_q(packet.pts + packet.duration, stream.time_base,
                                                               AVRational{1, 1000000}));
    // Where the interleaver puts it: after the stream's last packet it holds, before the
    // first one after that which comes after it.
    size_t at = held_.size();
    while (at > 0 && held_[at - 1].packet.stream != held.packet.stream) --at;
    if (at < held_.size() && comesAfter(held_.back().packet, held_.back().timeBase, held.packet, held.timeBase)) {
        while (!comesAfter(held_[at].packet, held_[at].timeBase, held.packet, held.timeBase)) ++at;
    } else {
        at = held_.size();
    }
    try {
        held_.insert(held_.begin() + static_cast<std::ptrdiff_t>(at), held);
    } catch (...) {
        state_ = State::Stopped;
    }
}

int RecoveryJournal::written(AVIOContext* pb, int64_t before, int result) {
    if (state_ != State::Recording) return 0;
    if (result < 0 || pb == nullptr) {
        // What the muxer kept of the packet is unknown: the journal ends at what it knows.
        state_ = State::Stopped;
        return 0;
    }
    int64_t advanced = avio_tell(pb) - before;
    if (advanced > 0 && before != nextOffset_) advanced = -1;
    while (advanced > 0 && !held_.empty() && held_.front().packet.size <= advanced) {
        journal::Packet packet = held_.front().packet;
        held_.pop_front();
        packet.offset = static_cast<uint64_t>(nextOffset_);
        nextOffset_ += packet.size;
        advanced -= packet.size;
        try {
            written_.push_back(packet);
        } catch (...) {
            state_ = State::Stopped;
            return AVERROR(ENOMEM);
        }
    }
    if (advanced != 0) {
        // The file took bytes that are not the packets in the interleaver's order.
        state_ = State::Stopped;
        return AVERROR_BUG;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < nextCommit_) return 0;
    nextCommit_ = now + period_;
    return commit(pb);
}

int RecoveryJournal::commit(AVIOContext* pb) {
    avio_flush(pb);
    if (pb->error < 0) {
        state_ = State::Stopped;  // the muxer reports the write
        return 0;
    }
    if (written_.empty()) return syncError();
    std::vector<uint8_t> bytes;
    try {
        bytes = writer_.packets(written_, handedEndMicros_);
    } catch (...) {
        state_ = State::Stopped;
        return AVERROR(ENOMEM);
    }
    written_.clear();
    if (const int error = writeJournal(bytes); error != 0) {
        state_ = State::Stopped;
        return error;
    }
    requestSync();
    return syncError();
}

int RecoveryJournal::writeJournal(const std::vector<uint8_t>& bytes) {
    return platform::writeAll(files_.journal, bytes.data(), bytes.size());
}

// The sync thread: it syncs both files each time it is asked, and counts the syncs done.
// It touches the files only while a sync is asked for and not yet done; the handle
// closes them once none is.
void RecoveryJournal::syncWhenAsked(SyncRequests& requests, Files files) {
    platform::UniqueLock lock(requests.mutex);
    for (;;) {
        while (!requests.stopping && requests.requested <= requests.done) requests.workGiven.wait(requests.mutex);
        if (requests.requested == requests.done) return;  // stopping: the handle may be gone already
        const uint64_t target = requests.requested;
        int result = 0;
        {
            platform::Unlocked unlocked(requests.mutex);
            result = syncBoth(files.data, files.journal);
        }
        requests.done = target;
        noteSyncResult(requests.error, result);
        requests.tellOwner();
    }
}

// Whether the host's thread syncs: asked for, no thread could start, or the thread is
// gone. Windows ends every other thread of an exiting process before the unload
// notifications, where a host may still write and close.
bool RecoveryJournal::syncsOnThisThread() {
    if (!syncInline_ && syncThread_.gone()) takeOverSyncs();
    return syncInline_;
}

// The ended thread may have held the lock: its block is read without it, and from here
// this thread syncs.
void RecoveryJournal::takeOverSyncs() {
    SyncRequests& requests = syncThread_.takeOver();
    requests.mutex.heldByNoOtherThread();
    noteSyncResult(inlineSyncError_, requests.error);
    syncThread_.letGo();
    syncInline_ = true;
}

void RecoveryJournal::requestSync() {
    if (syncsOnThisThread()) {
        noteSyncResult(inlineSyncError_, syncBoth(files_.data, files_.journal));
        return;
    }
    SyncRequests& requests = syncThread_.block();
    {
        platform::UniqueLock lock(requests.mutex);
        ++requests.requested;
    }
    requests.workGiven.notify_one();
}

int RecoveryJournal::syncError() {
    if (syncsOnThisThread()) return inlineSyncError_;
    SyncRequests& requests = syncThread_.block();
    platform::UniqueLock lock(requests.mutex);
    return requests.error;
}

void RecoveryJournal::finish(bool fileComplete) {
    if (state_ == State::Off) return;
    const bool headerWritten = state_ != State::Opened;
    state_ = State::Off;
    waitForSyncs();
    closeFiles(fileComplete || !headerWritten);
}

// Every sync asked for is done (a thread that never started has none), and the sync
// thread leaves.
void RecoveryJournal::waitForSyncs() {
    if (syncThread_.formed() && !syncsOnThisThread()) {
        SyncRequests& requests = syncThread_.block();
        platform::UniqueLock lock(requests.mutex);
        while (requests.done != requests.requested) {
            if (!requests.waitForThreads(syncThread_)) break;  // ended meanwhile: nothing more comes
        }
    }
    syncThread_.stop();
}

void RecoveryJournal::closeFiles(bool remove) {
    if (files_.data >= 0) platform::closeFile(files_.data);
    if (files_.journal >= 0) platform::closeFile(files_.journal);
    files_ = Files{};
    if (remove) platform::removeFile(path_);
}

}  // namespace mp4w
