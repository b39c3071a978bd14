#include "source/packet_reader.h"

#include <cstdarg>
#include <map>
#include <mutex>

#include "common/cli_error.h"

namespace cli {
namespace {

// Packets of one stream read ahead, with none of the other waiting, after which that
// other stream is taken to pause there (the picture shown goes on, or silence fills
// in). It bounds what a stream that ends early makes the program hold, and leaves
// room for loosely interleaved files: some 20 s of sound or 30 s of pictures.
constexpr size_t kReadAheadPackets = 1024;

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The readers whose demuxers' error lines count as damage: a demuxer that resyncs past
// garbage (Matroska) drops packets without an error to its caller, and says so only in
// its log.
std::mutex readersMutex;
std::map<const void*, std::function<void()>> readers;

void logLine(void* context, int level, const char* format, va_list args) {
    if (level <= AV_LOG_ERROR && context != nullptr) {
        std::function<void()> note;
        {
            std::lock_guard lock(readersMutex);
            if (const auto found = readers.find(context); found != readers.end()) note = found->second;
        }
        // A demuxer logs on the thread that reads it, which is its reader's.
        if (note) note();
    }
    av_log_default_callback(context, level, format, args);
}

}  // namespace

PacketReader::~PacketReader() {
    std::lock_guard lock(readersMutex);
    readers.erase(input_.get());
}

PacketReader::PacketReader(const std::string& path) : packet_(av_packet_alloc()) {
    if (!packet_) throw std::bad_alloc();
    AVFormatContext* opened = nullptr;
    const int result = avformat_open_input(&opened, path.c_str(), nullptr, nullptr);
    if (result < 0) throw CliError(ExitCode::Input, "cannot read '" + path + "': " + errorText(result));
    input_.reset(opened);
    if (avformat_find_stream_info(input_.get(), nullptr) < 0)
        throw CliError(ExitCode::Input, "cannot read '" + path + "': no stream information");

    // Cover art of a sound file is a one-picture "video" stream, not a video.
    auto isCoverArt = [&](int i) {
        return (input_->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
    };
    videoIndex_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (videoIndex_ >= 0 && isCoverArt(videoIndex_)) {
        videoIndex_ = -1;
        for (unsigned i = 0; i < input_->nb_streams && videoIndex_ < 0; ++i) {
            if (input_->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !isCoverArt(int(i)))
                videoIndex_ = int(i);
        }
    }
    if (videoIndex_ < 0) throw CliError(ExitCode::Input, "'" + path + "' has no video stream");
    audioIndex_ = av_find_best_stream(input_.get(), AVMEDIA_TYPE_AUDIO, -1, videoIndex_, nullptr, 0);
    if (audioIndex_ < 0) audioIndex_ = -1;
    static std::once_flag hooked;
    std::call_once(hooked, [] { av_log_set_callback(logLine); });
    std::lock_guard lock(readersMutex);
    // Where the damage is: after the last packet read of the two streams.
    readers[input_.get()] = [this] {
        if (onDamage_) onDamage_(lastStamp_, lastTimeBase_);
    };
}

bool PacketReader::readOne() {
    if (ended_) return false;
    if (const int result = av_read_frame(input_.get(), packet_.get()); result < 0) {
        if (result != AVERROR_EOF && onDamage_) onDamage_(AV_NOPTS_VALUE, {1, 1});
        ended_ = true;
        return false;
    }
    const int index = packet_->stream_index;
    if ((index == videoIndex_ || index == audioIndex_) && packet_->pts != AV_NOPTS_VALUE) {
        lastStamp_ = packet_->pts;
        lastTimeBase_ = input_->streams[index]->time_base;
    }
    if ((packet_->flags & AV_PKT_FLAG_CORRUPT) != 0 && (index == videoIndex_ || index == audioIndex_) && onDamage_)
        onDamage_(packet_->pts, input_->streams[index]->time_base);
    std::deque<PacketPtr>* queue = index == videoIndex_   ? &videoPackets_
                                   : index == audioIndex_ ? &audioPackets_
                                                          : nullptr;
    if (queue != nullptr) {
        PacketPtr kept(av_packet_alloc());
        if (!kept) throw std::bad_alloc();
        av_packet_move_ref(kept.get(), packet_.get());
        queue->push_back(std::move(kept));
    }
    av_packet_unref(packet_.get());
    return true;
}

bool PacketReader::videoPaused() const {
    return !ended_ && videoPackets_.empty() && audioPackets_.size() >= kReadAheadPackets;
}

bool PacketReader::audioPaused() const {
    return !ended_ && audioPackets_.empty() && videoPackets_.size() >= kReadAheadPackets;
}

bool PacketReader::videoReadAheadFull() const { return videoPackets_.size() >= kReadAheadPackets; }

bool PacketReader::onePictureOnly() {
    // The packets wait in their queues for the decoders.
    while (videoPackets_.size() < 2 && audioPackets_.size() < kReadAheadPackets && readOne()) {
    }
    return videoPackets_.size() < 2;
}

}  // namespace cli
