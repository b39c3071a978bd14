// A media file's packets, read ahead: the video stream's and the sound's wait in
// queues of their own, compressed, until their decoder wants them.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "common/ffmpeg_helpers.h"

namespace cli {

class PacketReader {
public:
    // Opens the file and picks its video stream (not a sound file's cover art) and the
    // sound that goes with it. Throws CliError(Input) when the file cannot be opened
    // or has no video stream.
    explicit PacketReader(const std::string& path);
    ~PacketReader();
    PacketReader(const PacketReader&) = delete;
    PacketReader& operator=(const PacketReader&) = delete;

    AVFormatContext& input() const { return *input_; }
    int videoIndex() const { return videoIndex_; }
    int audioIndex() const { return audioIndex_; }  // -1: no sound
    const AVStream& videoStream() const { return *input_->streams[videoIndex_]; }
    const AVStream& audioStream() const { return *input_->streams[audioIndex_]; }
    // The sound's packets are dropped from here on.
    void dropAudio() { audioIndex_ = -1; }
    // MPEG transport and program streams: their stamps may jump at a cut.
    bool stampsMayJump() const { return (input_->iformat->flags & AVFMT_TS_DISCONT) != 0; }

    // Reads one more packet into its queue; false at the end of the file (a read error
    // ends it as players treat it).
    bool readOne();
    // Called with the stamp of a damaged packet of the two streams (AV_NOPTS_VALUE for
    // a read error or an error line of the demuxer's), in that stream's time base.
    void onDamage(std::function<void(int64_t pts, AVRational timeBase)> note) { onDamage_ = std::move(note); }

    std::deque<PacketPtr>& videoPackets() { return videoPackets_; }
    std::deque<PacketPtr>& audioPackets() { return audioPackets_; }
    // One stream read so far ahead, with nothing of the other waiting, that the other
    // is taken to pause here (the picture shown goes on, or silence fills in).
    bool videoPaused() const;
    bool audioPaused() const;
    bool videoReadAheadFull() const;
    // Reads ahead to tell a still: no second picture within the read-ahead.
    bool onePictureOnly();

private:
    InputContextPtr input_;
    PacketPtr packet_;
    int videoIndex_ = -1;
    int audioIndex_ = -1;
    std::deque<PacketPtr> videoPackets_;
    std::deque<PacketPtr> audioPackets_;
    bool ended_ = false;
    std::function<void(int64_t, AVRational)> onDamage_;
    int64_t lastStamp_ = AV_NOPTS_VALUE;  // of the last packet read of the two streams
    AVRational lastTimeBase_{1, 1};
};

}  // namespace cli
