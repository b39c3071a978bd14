#include "handle/encoder_pipeline.h"

#include <algorithm>
#include <new>

#include "platform/process.h"

namespace mp4w {

// What the handle and its encoder threads both own: a thread may still be on its way
// out after the handle has been freed.
struct EncoderPipeline::Shared {
    platform::Mutex mutex;
    platform::ConditionVariable workGiven;      // the encoder threads wait for a ticket
    platform::ConditionVariable ticketEncoded;  // the host waits for the oldest ticket
    bool hostWaiting = false;               // wake the host only when it waits
    uint64_t submitted = 0;  // tickets handed on; ticket k lives in tickets_[k % kTickets]
    std::array<uint64_t, kStreams> encodedCount{};  // tickets each encoder has finished
    std::array<bool, kStreams> busy{};              // an encoder thread is inside a ticket
    bool stopping = false;  // nothing more comes: a thread with nothing left leaves
};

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

EncoderPipeline::~EncoderPipeline() { drain(); }

bool EncoderPipeline::inlineRequested() { return platform::environmentIs("MP4WRITER_THREADS", "1"); }

bool EncoderPipeline::startWorkers() {
    if (threaded_) return true;
    try {
        // The packet records a ticket needs most of the time, made before the threads run.
        for (Ticket& ticket : tickets_) {
            ticket.videoPackets.packets.reserve(4);
            ticket.audioPackets.packets.reserve(8);
        }
        shared_ = std::make_shared<Shared>();
    } catch (...) {
        return false;
    }
    for (const Stream stream : {kVideo, kAudio}) {
        bool started = false;
        try {
            // The thread's own reference keeps the block alive until it has left.
            started = workers_[stream].start([this, shared = shared_, stream] { work(*shared, stream); },
                                             stream == kVideo ? "mp4w-video" : "mp4w-audio");
        } catch (...) {
        }
        if (!started) {
            stopWorkers();  // a thread already started leaves at once: nothing was handed on
            return false;
        }
    }
    threaded_ = true;
    return true;
}

EncoderPipeline::Ticket& EncoderPipeline::take() {
    if (!threaded_) return tickets_[0];
    std::unique_lock lock(shared_->mutex, std::defer_lock);
    if (!lockUnlessGone(lock)) {
        finishOnThisThread();
        return tickets_[0];
    }
    for (;;) {
        writeFinished(lock);
        if (shared_->submitted - written_ < kTickets) return tickets_[shared_->submitted % kTickets];
        if (!waitForEncoders(lock)) {
            lock.unlock();
            finishOnThisThread();
            return tickets_[0];
        }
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
        for (const Stream stream : {kVideo, kAudio}) {
            if (!broken_[stream]) encode(stream, ticket);
        }
        write(ticket);
        return;
    }
    if constexpr (platform::kThreadsMayBeEnded) keep(ticket);
    std::unique_lock lock(shared_->mutex, std::defer_lock);
    const bool locked = lockUnlessGone(lock);
    ++shared_->submitted;  // without the lock only where no other thread is left
    if (!locked) return;
    lock.unlock();
    shared_->workGiven.notify_all();
}

void EncoderPipeline::drain() {
    if (!threaded_) return;
    {
        std::unique_lock lock(shared_->mutex, std::defer_lock);
        if (!lockUnlessGone(lock)) {
            finishOnThisThread();
            return;
        }
        while (written_ < shared_->submitted) {
            writeFinished(lock);
            if (written_ < shared_->submitted && !waitForEncoders(lock)) {
                lock.unlock();
                finishOnThisThread();
                return;
            }
        }
    }
    stopWorkers();
}

// One encoder thread: it encodes each ticket handed on, in order, and counts it done.
// It reaches into the handle only for a ticket handed on and not yet done; the handle
// is not freed before every such ticket is done.
void EncoderPipeline::work(Shared& shared, Stream stream) {
    std::unique_lock lock(shared.mutex);
    for (;;) {
        const uint64_t next = shared.encodedCount[stream];
        shared.workGiven.wait(lock, [&] { return shared.stopping || next < shared.submitted; });
        if (next >= shared.submitted) return;  // stopping: the handle may be gone already
        shared.busy[stream] = true;
        lock.unlock();
        encode(stream, tickets_[next % kTickets]);
        lock.lock();
        shared.busy[stream] = false;
        shared.encodedCount[stream] = next + 1;
        if (shared.hostWaiting) shared.ticketEncoded.notify_one();
    }
}

void EncoderPipeline::encode(Stream stream, Ticket& ticket) {
    if (stream == kVideo) {
        ticket.videoError = video_.encode(ticket.video, ticket.videoPackets);
    } else {
        ticket.audioError = audio_.encode(ticket.audio, ticket.audioPackets);
    }
}

bool EncoderPipeline::lockUnlessGone(std::unique_lock<platform::Mutex>& lock) {
    if (lock.try_lock()) return true;
    if (workersGone()) return false;  // one of them may have held the lock
    lock.lock();
    return true;
}

bool EncoderPipeline::waitForEncoders(std::unique_lock<platform::Mutex>& lock) {
    if (workersGone()) return false;
    shared_->hostWaiting = true;
    shared_->ticketEncoded.wait(lock);
    shared_->hostWaiting = false;
    return true;
}

bool EncoderPipeline::workersGone() const { return workers_[kVideo].gone() && workers_[kAudio].gone(); }

// Writes the finished tickets in their order; the lock is free while the muxer works.
void EncoderPipeline::writeFinished(std::unique_lock<platform::Mutex>& lock) {
    Shared& shared = *shared_;
    while (written_ < shared.submitted && shared.encodedCount[kVideo] > written_ &&
           shared.encodedCount[kAudio] > written_) {
        Ticket& ticket = tickets_[written_ % kTickets];
        lock.unlock();
        write(ticket);
        lock.lock();
        ++written_;
    }
}

// The encoder threads were ended from outside (an exiting Windows process ends every
// other thread before the unload notifications): no thread of the handle runs any more,
// so their locks are left alone and their work is done here, ticket by ticket, as the
// one-thread schedule does it. A thread ended inside a ticket leaves its encoder in an
// unknown state: that stream gets nothing more, and the loss is reported.
void EncoderPipeline::finishOnThisThread() {
    platform::letEndedThreadsStop();
    Shared& shared = *shared_;
    for (const Stream stream : {kVideo, kAudio}) {
        if (!shared.busy[stream]) continue;
        if (restart(stream, shared.encodedCount[stream])) continue;
        broken_[stream] = lostWork_ = true;
        Ticket& cutOff = tickets_[shared.encodedCount[stream] % kTickets];
        untrusted_[stream] = stream == kVideo ? &cutOff.videoPackets : &cutOff.audioPackets;
    }
    for (; written_ < shared.submitted; ++written_) {
        Ticket& ticket = tickets_[written_ % kTickets];
        for (const Stream stream : {kVideo, kAudio}) {
            if (shared.encodedCount[stream] <= written_ && !broken_[stream]) encode(stream, ticket);
        }
        if (written_ == resumedTicket_) {
            // The fresh encoder's packets that the ended one had written already.
            Ticket::Packets& list = ticket.audioPackets;
            size_t kept = 0;
            for (size_t i = 0; i < list.count; ++i) {
                if (list.packets[i]->pts < resumedFrom_) {
                    av_packet_unref(list.packets[i].get());
                } else {
                    std::swap(list.packets[kept++], list.packets[i]);
                }
            }
            list.count = kept;
        }
        write(ticket);
    }
    // The ended threads keep their references: the block, whose condition variables
    // they were waiting on, is never torn down.
    shared_.reset();
    threaded_ = false;
}

// Keeps a reference to the ticket's picture and sound (the buffers are shared), made on
// the host's thread before the encoders see the ticket.
void EncoderPipeline::keep(Ticket& ticket) {
    ticket.keptWhole = false;
    ticket.keptVideo = VideoWork{};
    ticket.keptAudio.frames.clear();
    try {
        VideoWork& video = ticket.keptVideo;
        if (ticket.video.frame) {
            video.frame.reset(av_frame_clone(ticket.video.frame.get()));
            if (!video.frame) return;
        }
        video.count = ticket.video.count;
        video.firstPts = ticket.video.firstPts;
        video.endOfStream = ticket.video.endOfStream;
        for (const FramePtr& frame : ticket.audio.frames) {
            FramePtr copy(av_frame_clone(frame.get()));
            if (!copy) return;
            ticket.keptAudio.frames.push_back(std::move(copy));
        }
        ticket.keptAudio.endOfStream = ticket.audio.endOfStream;
        ticket.keptWhole = true;
    } catch (...) {
        // Without it an ended thread's ticket is lost, as it always was.
    }
}

// A fresh encoder for a stream whose thread was ended inside ticket cutOff. Whatever
// that thread was working on (the ticket's work and packet list) is left as it is, never
// freed or used again: the ticket takes its kept input into fresh ones. The sound goes
// back to the first sample no packet holds yet, which the ended encoder had held back
// from earlier tickets.
bool EncoderPipeline::restart(Stream stream, uint64_t cutOff) {
    if constexpr (!platform::kThreadsMayBeEnded) return false;
    Ticket& ticket = tickets_[cutOff % kTickets];
    if (!ticket.keptWhole) return false;
    if (stream == kVideo) {
        if (video_.restart() != 0) return false;
        new (&ticket.video) VideoWork(std::move(ticket.keptVideo));
        new (&ticket.videoPackets) Ticket::Packets();
        ticket.videoError = 0;
        return true;
    }
    // Where the packets before the ticket end: those written, then those of the tickets
    // encoded but not written yet.
    int64_t end = soundWrittenEnd_;
    std::vector<FramePtr> sound;
    try {
        for (const FramePtr& frame : retainedSound_) sound.emplace_back(av_frame_clone(frame.get()));
        for (uint64_t k = written_; k < cutOff; ++k) {
            const Ticket& earlier = tickets_[k % kTickets];
            if (earlier.audioPackets.count > 0) {
                const AVPacket* last = earlier.audioPackets.packets[earlier.audioPackets.count - 1].get();
                end = last->pts + last->duration;
            }
            for (const FramePtr& frame : earlier.keptAudio.frames) {
                sound.emplace_back(av_frame_clone(frame.get()));
            }
        }
        std::erase_if(sound, [end](const FramePtr& frame) {
            return !frame || (end != INT64_MIN && frame->pts + frame->nb_samples <= end);
        });
        for (FramePtr& frame : ticket.keptAudio.frames) sound.push_back(std::move(frame));
    } catch (...) {
        return false;
    }
    if (audio_.restart() != 0) return false;
    new (&ticket.audio) AudioWork();
    ticket.audio.frames = std::move(sound);
    ticket.audio.endOfStream = ticket.keptAudio.endOfStream;
    new (&ticket.audioPackets) Ticket::Packets();
    ticket.audioError = 0;
    resumedTicket_ = cutOff;
    resumedFrom_ = end;
    return true;
}

// After a ticket is written: its sound stays while the audio encoder may hold part of it.
void EncoderPipeline::retainSound(Ticket& ticket) {
    ticket.keptVideo = VideoWork{};
    try {
        for (FramePtr& frame : ticket.keptAudio.frames) retainedSound_.push_back(std::move(frame));
    } catch (...) {
        retainedSound_.clear();
    }
    ticket.keptAudio.frames.clear();
    std::erase_if(retainedSound_, [this](const FramePtr& frame) {
        return !frame || frame->pts + frame->nb_samples <= soundWrittenEnd_;
    });
    // An encoder holds back a frame or two; more only where packets carry no time.
    constexpr size_t kMostHeldBack = 16;
    if (retainedSound_.size() > kMostHeldBack) {
        retainedSound_.erase(retainedSound_.begin(), retainedSound_.end() - kMostHeldBack);
    }
}

void EncoderPipeline::write(Ticket& ticket) {
    auto writeAll = [this](Stream stream, Ticket::Packets& list) {
        if (&list == untrusted_[stream]) return;  // its ended thread was filling it
        for (size_t i = 0; i < list.count; ++i) {
            AVPacket* packet = list.packets[i].get();
            if (stream == kAudio && packet->pts != AV_NOPTS_VALUE) {
                soundWrittenEnd_ = packet->pts + packet->duration;
            }
            muxer_.writePacket(packet);
        }
        list.count = 0;
    };
    // The order of the one-thread schedule: a picture before its sound; at the end of
    // the file the sound is drained before the pictures the video encoder still holds.
    if (ticket.closing) {
        writeAll(kAudio, ticket.audioPackets);
        writeAll(kVideo, ticket.videoPackets);
    } else {
        writeAll(kVideo, ticket.videoPackets);
        writeAll(kAudio, ticket.audioPackets);
    }
    ticket.closing = false;
    if constexpr (platform::kThreadsMayBeEnded) retainSound(ticket);
    // Work the encoders could not turn into packets is lost like a failed write, and
    // reported in the ticket's order.
    for (int* error : {&ticket.videoError, &ticket.videoPackets.lost, &ticket.audioError,
                       &ticket.audioPackets.lost}) {
        muxer_.noteLoss(*error);
        *error = 0;
    }
}

// Every ticket handed on is encoded: the threads touch nothing of the handle from here.
void EncoderPipeline::stopWorkers() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->workGiven.notify_all();
    shared_.reset();
    threaded_ = false;
}

}  // namespace mp4w
