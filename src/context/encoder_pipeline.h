// One ticket per MP4PutFrameData call: the host takes the call's picture and sound,
// the two encoders run on a worker thread each, and the muxer writes ticket k's video
// packets, then its audio packets, then ticket k + 1's, in the order the one-thread
// schedule gives them, so the file does not depend on the timing. With inline
// scheduling the same objects run on the host's thread, one ticket at a time.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/audio_track.h"
#include "muxer/muxer.h"
#include "video/video_track.h"

namespace mp4w {

class EncoderPipeline {
public:
    // Tickets in flight: enough for the three stages to overlap; the host waits
    // when it is this far ahead of the encoders.
    static constexpr int kTickets = 4;

    EncoderPipeline(VideoTrack& video, AudioTrack& audio, Muxer& muxer)
        : video_(video), audio_(audio), muxer_(muxer) {}
    ~EncoderPipeline();
    EncoderPipeline(const EncoderPipeline&) = delete;
    EncoderPipeline& operator=(const EncoderPipeline&) = delete;

    // Whether MP4WRITER_THREADS asks for everything on the host's thread.
    static bool inlineRequested();
    // Starts the two encoder threads; false (and inline scheduling) when they cannot be.
    bool startWorkers();
    bool threaded() const { return threaded_; }

    // The host's side of one call. take() gives the ticket to fill, after writing what
    // is finished and waiting while kTickets are in flight; submit() hands it on.
    struct Ticket;
    Ticket& take();
    void submit(Ticket& ticket);
    // Writes every ticket handed on and ends the encoder threads.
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
        bool videoDone = false, audioDone = false;
    };

private:
    void runVideo();
    void runAudio();
    template <typename Encode>
    void runWorker(bool Ticket::*done, Encode encode);
    void writeFinished(std::unique_lock<std::mutex>& lock);
    void waitForEncoders(std::unique_lock<std::mutex>& lock);
    void write(Ticket& ticket);
    void stopWorkers();

    VideoTrack& video_;
    AudioTrack& audio_;
    Muxer& muxer_;
    std::array<Ticket, kTickets> tickets_;
    bool threaded_ = false;

    std::mutex mutex_;
    std::condition_variable workGiven_;     // the encoder threads wait for a ticket
    std::condition_variable ticketEncoded_; // the host waits for the oldest ticket
    bool hostWaiting_ = false;              // wake the host only when it waits
    uint64_t submitted_ = 0;  // tickets handed on; ticket k lives in tickets_[k % kTickets]
    uint64_t written_ = 0;    // tickets the muxer has written
    bool stopping_ = false;
    std::thread videoWorker_, audioWorker_;
};

}  // namespace mp4w
