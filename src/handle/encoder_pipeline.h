// One ticket per MP4PutFrameData call: the host takes the call's picture and sound,
// the two encoders run on a worker thread each, and the muxer writes ticket k's video
// packets, then its audio packets, then ticket k + 1's, in the order the one-thread
// schedule gives them, so the file does not depend on the timing. With inline
// scheduling the same objects run on the host's thread, one ticket at a time.
//
// Closing waits for the work handed on, never for a thread's end: a host may close
// while it holds the system's loader lock (a plugin's unload, a global destructor),
// when no thread can end. The encoder threads are never joined; they share their
// locks and counters with the handle in a block both own, and once a thread sees that
// nothing is left for it, it touches that block alone and leaves. Where the encoder
// threads no longer exist (Windows ends them before the unload notifications of an
// exiting process), the host's thread does their remaining work; an encoder whose thread
// was ended inside a ticket is replaced by a fresh one of the same settings, which takes
// that ticket's kept input again (its first picture a key picture).
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/audio_encoder.h"
#include "muxer/muxer.h"
#include "platform/locks.h"
#include "platform/worker_thread.h"
#include "video/video_encoder.h"

namespace mp4w {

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
    // Starts the two encoder threads; false (and inline scheduling) when they cannot be.
    bool startWorkers();
    bool threaded() const { return threaded_; }
    // Whether some work handed on could not be finished (its encoder thread was ended
    // in the middle of it); the file lacks it.
    bool lostWork() const { return lostWork_; }

    // The host's side of one call. take() gives the ticket to fill, after writing what
    // is finished and waiting while kTickets are in flight; submit() hands it on.
    struct Ticket;
    Ticket& take();
    void submit(Ticket& ticket);
    // Writes every ticket handed on and lets the encoder threads go.
    void drain();

    struct Ticket {
        VideoWork video;
        AudioWork audio;
        bool closing = false;  // the end of the file: its sound is written before its video
        // What the encoders gave, kept for the muxer; the packet records are reused.
        struct Packets final : PacketSink {
            std::vector<PacketPtr> packets;
            size_t count = 0;
            int lost = 0;  // a packet that could not be kept: the first error
            void writePacket(AVPacket* packet) override;
        };
        Packets videoPackets, audioPackets;
        // The encoders' errors: work of this ticket that did not become packets.
        int videoError = 0, audioError = 0;
        // The ticket's input, kept until its packets are written where Windows may end an
        // encoder thread inside it: a fresh encoder then takes it again.
        VideoWork keptVideo;
        AudioWork keptAudio;
        bool keptWhole = false;
    };

private:
    enum Stream { kVideo, kAudio, kStreams };
    struct Shared;

    void work(Shared& shared, Stream stream);
    void encode(Stream stream, Ticket& ticket);
    void writeFinished(std::unique_lock<platform::Mutex>& lock);
    // False, without waiting or locking, where the encoder threads are gone.
    bool waitForEncoders(std::unique_lock<platform::Mutex>& lock);
    bool lockUnlessGone(std::unique_lock<platform::Mutex>& lock);
    bool workersGone() const;
    void finishOnThisThread();
    void keep(Ticket& ticket);
    bool restart(Stream stream, uint64_t cutOff);
    void retainSound(Ticket& ticket);
    void write(Ticket& ticket);
    void stopWorkers();

    VideoEncoder& video_;
    AudioEncoder& audio_;
    Muxer& muxer_;
    std::array<Ticket, kTickets> tickets_;
    bool threaded_ = false;
    uint64_t written_ = 0;  // tickets the muxer has written
    bool lostWork_ = false;
    std::array<bool, kStreams> broken_{};  // an encoder left in the middle of its work
    std::array<const Ticket::Packets*, kStreams> untrusted_{};  // the list it was filling
    // A fresh audio encoder's first ticket and the time its packets start from: it
    // starts on sound whose packets the ended encoder had partly written.
    uint64_t resumedTicket_ = UINT64_MAX;
    int64_t resumedFrom_ = INT64_MIN;
    // The sound of written tickets whose packets the audio encoder still holds back
    // (its delay), and the end of the last audio packet written.
    std::vector<FramePtr> retainedSound_;
    int64_t soundWrittenEnd_ = INT64_MIN;

    std::shared_ptr<Shared> shared_;  // with the encoder threads, while they run
    std::array<platform::WorkerThread, kStreams> workers_;
};

}  // namespace mp4w
