// The encoders' schedule. Each MP4PutFrameData call fills one ticket, or several when it
// brings a long run of repeats of one picture or a long stretch of sound (see take());
// the close fills a last one. The host takes the call's picture and sound, the two
// encoders run on a thread each, and the muxer writes ticket k's video packets, then
// its audio packets, then ticket k + 1's, in the order the one-thread schedule gives
// them, so the file does not depend on the timing. With inline scheduling the same
// objects run on the host's thread, one ticket at a time.
//
// The encoder threads are a crew (platform/thread_crew.h): never joined, sharing their
// lock and counters with the handle in a block both own. Where they no longer exist
// (Windows ends them before the unload notifications of an exiting process), the host's
// thread does their remaining work; an encoder whose thread was ended inside a ticket is
// replaced by a fresh one of the same settings, which takes that ticket's kept input
// again (its first picture a key picture).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "audio/audio_encoder.h"
#include "common/packet_sink.h"
#include "common/thread_annotations.h"
#include "muxer/muxer.h"
#include "platform/thread_crew.h"
#include "video/video_encoder.h"

namespace mp4w {

// The packets an encoder gave for one ticket, kept for the muxer; the records are reused.
struct PacketList final : PacketSink {
    std::vector<PacketPtr> packets;
    size_t count = 0;
    int lost = 0;  // a packet that could not be kept: the first error
    void writePacket(AVPacket* packet) override;
};

// One stream's part of a ticket: all that its encoder thread receives.
template <class Work>
struct StreamSlot {
    Work work;
    PacketList packets;
    int error = 0;  // the encoder's: work of this ticket that did not become packets
};
using VideoSlot = StreamSlot<VideoWork>;
using AudioSlot = StreamSlot<AudioWork>;

class EncoderPipeline {
public:
    // Tickets in flight: enough for the three stages to overlap; the host waits
    // when it is this far ahead of the encoders.
    static constexpr int kTickets = 4;

    // The pipeline reaches the encoders and the muxer only; the intakes stay the host's.
    EncoderPipeline(VideoEncoder& video, AudioEncoder& audio, Muxer& muxer)
        : video_(video), audio_(audio), muxer_(muxer) {}
    ~EncoderPipeline();
    EncoderPipeline(const EncoderPipeline&) = delete;
    EncoderPipeline& operator=(const EncoderPipeline&) = delete;

    // Whether MP4WRITER_THREADS asks for everything on the host's thread.
    static bool inlineRequested();
    // Starts the two encoder threads: 0, or a negative error (and inline scheduling)
    // when they cannot be.
    [[nodiscard]] int startWorkers();
    bool threaded() const { return threaded_; }
    // Whether some work handed on could not be finished (its encoder thread was ended
    // in the middle of it); the file lacks it.
    bool lostWork() const { return lostWork_; }

    struct Ticket {
        VideoSlot video;
        AudioSlot audio;

    private:
        friend class EncoderPipeline;
        bool closing = false;  // the last ticket: see submitLast()
        // The ticket's input, kept until its packets are written where Windows may end
        // an encoder thread inside it: a fresh encoder then takes it again.
        VideoWork keptVideo;
        AudioWork keptAudio;
        bool keptWhole = false;
    };

    // The host's side of one ticket: take() gives the ticket to fill, waiting while
    // kTickets are in flight; submit() hands it on (with inline scheduling it is encoded
    // there); writeFinished() writes every ticket both encoders have finished.
    Ticket& take();
    void submit(Ticket& ticket);
    // The close's ticket: the sound the intake still holds and the pictures the video
    // encoder holds back. Its sound is written before its pictures: the one-thread
    // schedule always ended a file with the audio converter, the FIFO's tail and the
    // audio encoder drained, then the video encoder, then the trailer.
    void submitLast(Ticket& ticket);
    // The one step where packets reach the file, in ticket order; never waits.
    void writeFinished();
    // Writes every ticket handed on and lets the encoder threads go.
    void drain();

private:
    enum Stream { kVideo, kAudio, kStreams };
    // What the handle and its encoder threads both own.
    struct Shared : platform::CrewBlock {
        uint64_t submitted GUARDED_BY(mutex) = 0;  // the host's count, as the threads see it
        std::array<uint64_t, kStreams> encoded GUARDED_BY(mutex){};  // tickets each encoder finished
        std::array<bool, kStreams> busy GUARDED_BY(mutex){};  // an encoder thread is inside a ticket
    };

    template <class Encoder, class Slot>
    [[nodiscard]] int startEncoder(Stream stream, Encoder& encoder, Slot Ticket::*slot, const char* name);
    template <class Encoder, class Slot>
    static void encodeTickets(Shared& shared, Stream stream, Encoder& encoder,
                              const std::array<Slot*, kTickets>& slots);
    [[nodiscard]] bool writeUntilAtMost(uint64_t unwritten);
    void writeUpTo(uint64_t end);
    void checkRing(const Shared& shared) const REQUIRES(shared.mutex);
    void finishOnThisThread();
    void keep(Ticket& ticket);
    [[nodiscard]] int restart(Stream stream, uint64_t cutOff);
    void retainSound(Ticket& ticket);
    void write(Ticket& ticket);

    VideoEncoder& video_;
    AudioEncoder& audio_;
    Muxer& muxer_;
    std::array<Ticket, kTickets> tickets_;  // ticket k lives in tickets_[k % kTickets]
    bool threaded_ = false;
    // The host's counts, which only the host changes: the tickets handed on (the encoder
    // threads see the block's copy) and those written.
    uint64_t submitted_ = 0;
    uint64_t written_ = 0;
    bool lostWork_ = false;
    std::array<bool, kStreams> broken_{};  // an encoder left in the middle of its work
    std::array<const PacketList*, kStreams> untrusted_{};  // the list it was filling
    // A fresh audio encoder's first ticket and the time its packets start from: it
    // starts on sound whose packets the ended encoder had partly written.
    uint64_t resumedTicket_ = UINT64_MAX;
    int64_t resumedFrom_ = INT64_MIN;
    // The sound of written tickets whose packets the audio encoder still holds back
    // (its delay), and the end of the last audio packet written.
    std::vector<FramePtr> retainedSound_;
    int64_t soundWrittenEnd_ = INT64_MIN;

    platform::ThreadCrew<Shared> crew_;  // the encoder threads, while they run
};

}  // namespace mp4w
