#include "context/encoder_pipeline.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

namespace mp4w {

void EncoderPipeline::Ticket::Packets::writePacket(AVPacket* packet) {
    if (count == packets.size()) {
        // Runs on an encoder thread, where no exception may escape.
        try {
            PacketPtr record(av_packet_alloc());
            if (!record) throw std::bad_alloc();
            packets.push_back(std::move(record));
        } catch (...) {
            av_packet_unref(packet);  // lost like a failed write
            if (lost == 0) lost = AVERROR(ENOMEM);
            return;
        }
    }
    av_packet_move_ref(packets[count++].get(), packet);
}

EncoderPipeline::~EncoderPipeline() { stopWorkers(); }

bool EncoderPipeline::inlineRequested() {
    const char* value = std::getenv("MP4WRITER_THREADS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

bool EncoderPipeline::startWorkers() {
    if (threaded_) return true;
    try {
        // The packet records a ticket needs most of the time, made before the threads run.
        for (Ticket& ticket : tickets_) {
            ticket.videoPackets.packets.reserve(4);
            ticket.audioPackets.packets.reserve(8);
        }
        videoWorker_ = std::thread([this] { runVideo(); });
        try {
            audioWorker_ = std::thread([this] { runAudio(); });
        } catch (...) {
            stopWorkers();
            return false;
        }
    } catch (...) {
        return false;
    }
    threaded_ = true;
    return true;
}

EncoderPipeline::Ticket& EncoderPipeline::take() {
    if (!threaded_) return tickets_[0];
    std::unique_lock lock(mutex_);
    for (;;) {
        writeFinished(lock);
        if (submitted_ - written_ < kTickets) return tickets_[submitted_ % kTickets];
        waitForEncoders(lock);
    }
}

void EncoderPipeline::submit(Ticket& ticket) {
    // A dropped picture without sound is no work for anyone.
    if (!ticket.video.frame && !ticket.video.endOfStream && ticket.audio.frames.empty() &&
        !ticket.audio.endOfStream) {
        ticket.closing = false;
        return;
    }
    if (!threaded_) {
        // The one-thread schedule: the same steps, one after the other.
        ticket.videoError = video_.encode(ticket.video, ticket.videoPackets);
        ticket.audioError = audio_.encode(ticket.audio, ticket.audioPackets);
        write(ticket);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        ++submitted_;
    }
    workGiven_.notify_all();
}

void EncoderPipeline::drain() {
    if (!threaded_) return;
    {
        std::unique_lock lock(mutex_);
        while (written_ < submitted_) {
            writeFinished(lock);
            if (written_ < submitted_) waitForEncoders(lock);
        }
    }
    stopWorkers();
}

// One encoder thread: it encodes each ticket handed on, in order, and marks it DONE.
template <typename Encode>
void EncoderPipeline::runWorker(bool Ticket::*done, Encode encode) {
    uint64_t next = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
        workGiven_.wait(lock, [&] { return stopping_ || next < submitted_; });
        if (next >= submitted_) return;
        Ticket& ticket = tickets_[next % kTickets];
        lock.unlock();
        encode(ticket);
        lock.lock();
        ticket.*done = true;
        ++next;
        if (hostWaiting_) ticketEncoded_.notify_one();
    }
}

void EncoderPipeline::runVideo() {
    runWorker(&Ticket::videoDone, [this](Ticket& ticket) {
        ticket.videoError = video_.encode(ticket.video, ticket.videoPackets);
    });
}

void EncoderPipeline::runAudio() {
    runWorker(&Ticket::audioDone, [this](Ticket& ticket) {
        ticket.audioError = audio_.encode(ticket.audio, ticket.audioPackets);
    });
}

void EncoderPipeline::waitForEncoders(std::unique_lock<std::mutex>& lock) {
    hostWaiting_ = true;
    ticketEncoded_.wait(lock);
    hostWaiting_ = false;
}

// Writes the finished tickets in their order; the lock is free while the muxer works.
void EncoderPipeline::writeFinished(std::unique_lock<std::mutex>& lock) {
    while (written_ < submitted_) {
        Ticket& ticket = tickets_[written_ % kTickets];
        if (!ticket.videoDone || !ticket.audioDone) return;
        lock.unlock();
        write(ticket);
        lock.lock();
        ticket.videoDone = ticket.audioDone = false;
        ++written_;
    }
}

void EncoderPipeline::write(Ticket& ticket) {
    auto writeAll = [this](Ticket::Packets& list) {
        for (size_t i = 0; i < list.count; ++i) muxer_.writePacket(list.packets[i].get());
        list.count = 0;
    };
    // The order of the one-thread schedule: a picture before its sound; at the end of
    // the file the sound is drained before the pictures the video encoder still holds.
    if (ticket.closing) {
        writeAll(ticket.audioPackets);
        writeAll(ticket.videoPackets);
    } else {
        writeAll(ticket.videoPackets);
        writeAll(ticket.audioPackets);
    }
    ticket.closing = false;
    // Work the encoders could not turn into packets is lost like a failed write, and
    // reported in the ticket's order.
    for (int* error : {&ticket.videoError, &ticket.videoPackets.lost, &ticket.audioError,
                       &ticket.audioPackets.lost}) {
        muxer_.noteLoss(*error);
        *error = 0;
    }
}

void EncoderPipeline::stopWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workGiven_.notify_all();
    if (videoWorker_.joinable()) videoWorker_.join();
    if (audioWorker_.joinable()) audioWorker_.join();
    threaded_ = false;
    stopping_ = false;
}

}  // namespace mp4w
