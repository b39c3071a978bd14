// The recovery file of a recording in the MOV family: an index of the packets already in
// the file, kept beside it while it is written, so that a file whose host died before
// the close can be rebuilt (mp4writer repair). It sees every packet the muxer is given,
// in that order, and never changes what the muxer writes.
//
// The muxer's interleaver writes packets in its own order (by dts across the streams,
// ties by stream index), several or none per call. The journal keeps the packets it
// holds in that same order and learns each packet's offset from how far the byte
// stream advanced in the call: the bytes written must be exactly a prefix of what it
// holds, or the journal stops with an error rather than list a wrong offset.
//
// About twice an interval the byte stream is flushed to the system and the packets
// written since go into the recovery file, so a killed process loses at most that;
// a thread of the handle then syncs the data file and the recovery file to the disk. That
// thread is a crew of one (platform/thread_crew.h); where it is gone, or the host asks for
// no threads, the host's thread syncs.
// Each packet carries the CRC of its bytes, so after a power loss a repair takes only
// packets whose bytes reached the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "ffmpeg/av_ptr.h"
#include "common/thread_annotations.h"
#include "platform/thread_crew.h"
#include "recovery/journal_format.h"

namespace mp4w {

class RecoveryJournal {
public:
    RecoveryJournal() = default;
    ~RecoveryJournal();
    RecoveryJournal(const RecoveryJournal&) = delete;
    RecoveryJournal& operator=(const RecoveryJournal&) = delete;

    // The interval MP4WRITER_RECOVERY asks for: 0 when unset or not a number of
    // milliseconds from 1 to 3600000.
    static int intervalFromEnvironment();
    // The containers whose files are unreadable without their index: the MOV family.
    static bool covers(const AVOutputFormat* format);

    // Before the header: creates (or replaces an earlier recovery file at) the recovery
    // file of hostPath, with the streams as they are. 0, or FFmpeg's error code, with
    // nothing left behind.
    [[nodiscard]] int open(const std::string& hostPath, const AVFormatContext& context, int profile,
                           int intervalMs, bool syncOnThisThread);
    bool active() const { return state_ == State::Recording; }

    // After the header: the header record, and the first sync. 0 or an error code.
    [[nodiscard]] int start(const AVFormatContext& context);
    // Around each av_interleaved_write_frame: the packet before (with its data), and
    // the call's result with the byte stream's position before it. Returns the error
    // the handle takes (0: none).
    void handing(const AVPacket& packet, const AVStream& stream);
    [[nodiscard]] int written(AVIOContext* pb, int64_t before, int result);
    // At the close, after the trailer: the recovery file goes when the file is whole,
    // and stays for a repair otherwise. A header never written leaves nothing.
    void finish(bool fileComplete);

private:
    enum class State { Off, Opened, Recording, Stopped };
    struct Held {
        journal::Packet packet;
        AVRational timeBase;
    };
    // The two files a sync takes to the disk: the data file and the recovery file.
    struct Files {
        int data = -1;
        int journal = -1;
    };
    // What the handle and its sync thread both own: the syncs asked for and done, and
    // the first error of those.
    struct SyncRequests : platform::CrewBlock {
        uint64_t requested GUARDED_BY(mutex) = 0;
        uint64_t done GUARDED_BY(mutex) = 0;
        int error GUARDED_BY(mutex) = 0;
    };

    [[nodiscard]] int writeHeaderRecord(const AVFormatContext& context);
    journal::Header headerOf(const AVFormatContext& context) const;
    void startSyncThread();
    [[nodiscard]] int commit(AVIOContext* pb);
    [[nodiscard]] int writeJournal(const std::vector<uint8_t>& bytes);
    static void syncWhenAsked(SyncRequests& requests, Files files);
    bool syncsOnThisThread();
    void takeOverSyncs();
    void requestSync();
    [[nodiscard]] int syncError();
    void waitForSyncs();
    void closeFiles(bool remove);

    State state_ = State::Off;
    std::string path_;  // the recovery file, in the host's text
    int profile_ = 0;
    std::chrono::steady_clock::duration period_{};
    std::chrono::steady_clock::time_point nextCommit_{};
    std::vector<journal::Rational> timeBases_;  // the streams' as added
    journal::Writer writer_;
    std::deque<Held> held_;                 // handed to the interleaver, not yet written
    std::vector<journal::Packet> written_;  // written to the file, not yet in the journal
    int64_t nextOffset_ = 0;                // where the next packet's bytes go
    int64_t handedEndMicros_ = 0;
    Files files_;
    bool syncInline_ = false;
    int inlineSyncError_ = 0;  // the first of the syncs made on the host's thread

    platform::ThreadCrew<SyncRequests> syncThread_;  // the sync thread, while it runs
};

}  // namespace mp4w
