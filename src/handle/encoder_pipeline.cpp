#include "handle/encoder_pipeline.h"

#include <algorithm>
#include <new>

#include "common/checks.h"
#include "platform/process.h"

namespace mp4w {
namespace {

// One stream's step of a ticket, on whichever thread runs it.
template <class Encoder, class Slot>
void encodeSlot(Encoder& encoder, Slot& slot) {
    slot.error = encoder.encode(slot.work, slot.packets);
}

}  // namespace

void PacketList::writePacket(AVPacket* packet) {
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

int EncoderPipeline::startWorkers() {
    if (threaded_) return 0;
    try {
        // The packet records a ticket needs most of the time, made before the threads run.
        for (Ticket& ticket : tickets_) {
            ticket.video.packets.packets.reserve(4);
            ticket.audio.packets.packets.reserve(8);
        }
    } catch (...) {
        return AVERROR(ENOMEM);
    }
    const int formed = crew_.form();
    if (formed != 0) return formed;
    Shared& shared = crew_.block();
    {
        platform::UniqueLock lock(shared.mutex);
        shared.submitted = submitted_;
        shared.encoded.fill(submitted_);
    }
    int started = startEncoder(kVideo, video_, &Ticket::video, "mp4w-video");
    if (started == 0) started = startEncoder(kAudio, audio_, &Ticket::audio, "mp4w-audio");
    if (started != 0) {
        crew_.stop();  // a thread already started leaves at once: nothing was handed on
        return started;
    }
    threaded_ = true;
    return 0;
}

// An encoder thread receives its encoder and its stream's slot of every ticket.
template <class Encoder, class Slot>
int EncoderPipeline::startEncoder(Stream stream, Encoder& encoder, Slot Ticket::*slot, const char* name) {
    std::array<Slot*, kTickets> slots;
    for (size_t k = 0; k < tickets_.size(); ++k) slots[k] = &(tickets_[k].*slot);
    return crew_.start([stream, &encoder, slots](Shared& block) { encodeTickets(block, stream, encoder, slots); },
                       name);
}

// One encoder thread: it encodes each ticket handed on, in order, and counts it done.
// It reaches into the handle only through its slot of a ticket handed on and not yet
// done; the handle is not freed before every such ticket is done.
template <class Encoder, class Slot>
void EncoderPipeline::encodeTickets(Shared& shared, Stream stream, Encoder& encoder,
                                    const std::array<Slot*, kTickets>& slots) {
    platform::UniqueLock lock(shared.mutex);
    for (;;) {
        const uint64_t next = shared.encoded[stream];
        while (!shared.stopping && next >= shared.submitted) shared.workGiven.wait(shared.mutex);
        if (next >= shared.submitted) return;  // stopping: the handle may be gone already
        shared.busy[stream] = true;
        {
            platform::Unlocked unlocked(shared.mutex);
            encodeSlot(encoder, *slots[next % kTickets]);
        }
        shared.busy[stream] = false;
        shared.encoded[stream] = next + 1;
        MP4W_ASSERT(shared.encoded[stream] <= shared.submitted);
        shared.tellOwner();
    }
}

EncoderPipeline::Ticket& EncoderPipeline::take() {
    // A ticket is free once it is written.
    if (!threaded_) {
        writeUpTo(submitted_);
    } else if (!writeUntilAtMost(kTickets - 1)) {
        finishOnThisThread();
    }
    return tickets_[submitted_ % kTickets];
}

void EncoderPipeline::submit(Ticket& ticket) {
    // A dropped picture without sound is no work for anyone.
    if (!ticket.video.work.frame && !ticket.video.work.endOfStream && ticket.audio.work.frames.empty() &&
        !ticket.audio.work.endOfStream) {
        ticket.closing = false;
        return;
    }
    MP4W_ASSERT(&ticket == &tickets_[submitted_ % kTickets] && submitted_ - written_ < kTickets);
    if (!threaded_) {
        // The one-thread schedule: the same steps, one after the other.
        if (!broken_[kVideo]) encodeSlot(video_, ticket.video);
        if (!broken_[kAudio]) encodeSlot(audio_, ticket.audio);
        ++submitted_;
        return;
    }
    if constexpr (platform::kThreadsMayBeEnded) keep(ticket);
    ++submitted_;
    Shared& shared = crew_.block();
    {
        platform::UniqueLock lock(shared.mutex, std::defer_lock);
        if (!lock.lockUnlessGone(crew_)) {
            finishOnThisThread();
            return;
        }
        shared.submitted = submitted_;
        checkRing(shared);
    }
    shared.workGiven.notify_all();
}

void EncoderPipeline::submitLast(Ticket& ticket) {
    ticket.closing = true;
    submit(ticket);
}

void EncoderPipeline::writeFinished() {
    if (!threaded_) {
        writeUpTo(submitted_);  // each was encoded in submit()
    } else if (!writeUntilAtMost(kTickets)) {  // never more in flight: no wait
        finishOnThisThread();
    }
}

void EncoderPipeline::drain() {
    if (!threaded_) {
        writeUpTo(submitted_);
    } else if (!writeUntilAtMost(0)) {
        finishOnThisThread();
    } else {
        // Every ticket handed on is written: the threads touch nothing of the handle from here.
        crew_.stop();
        threaded_ = false;
    }
}

// Writes the tickets both encoder threads have finished, in their order, waiting for
// them while more than unwritten tickets are in flight; false, with nothing more waited
// for, where they are gone.
bool EncoderPipeline::writeUntilAtMost(uint64_t unwritten) {
    Shared& shared = crew_.block();
    platform::UniqueLock lock(shared.mutex, std::defer_lock);
    if (!lock.lockUnlessGone(crew_)) return false;
    for (;;) {
        checkRing(shared);
        const uint64_t finished = std::min(shared.encoded[kVideo], shared.encoded[kAudio]);
        if (written_ < finished) {
            platform::Unlocked unlocked(shared.mutex);  // the muxer works without it
            writeUpTo(finished);
            continue;
        }
        if (submitted_ - written_ <= unwritten) return true;
        if (!shared.waitForThreads(crew_)) return false;
    }
}

void EncoderPipeline::writeUpTo(uint64_t end) {
    MP4W_ASSERT(written_ <= end && end <= submitted_ && submitted_ <= written_ + kTickets);
    for (; written_ < end; ++written_) write(tickets_[written_ % kTickets]);
}

// The ring: written <= encoded <= submitted <= written + kTickets, for each encoder.
void EncoderPipeline::checkRing(const Shared& shared) const {
    for (const uint64_t encoded : shared.encoded) {
        MP4W_ASSERT(written_ <= encoded && encoded <= shared.submitted);
    }
    MP4W_ASSERT(shared.submitted == submitted_ && submitted_ <= written_ + kTickets);
}

// The encoder threads were ended from outside (an exiting Windows process ends every
// other thread before the unload notifications): no thread of the handle runs any more,
// so their lock is left alone and their work is done here, ticket by ticket, as the
// one-thread schedule does it. A thread ended inside a ticket leaves its encoder in an
// unknown state: that stream gets nothing more, and the loss is reported.
void EncoderPipeline::finishOnThisThread() {
    Shared& shared = crew_.takeOver();
    shared.mutex.heldByNoOtherThread();
    for (const Stream stream : {kVideo, kAudio}) {
        if (!shared.busy[stream]) continue;
        if (restart(stream, shared.encoded[stream]) == 0) continue;
        broken_[stream] = lostWork_ = true;
        Ticket& cutOff = tickets_[shared.encoded[stream] % kTickets];
        untrusted_[stream] = stream == kVideo ? &cutOff.video.packets : &cutOff.audio.packets;
    }
    for (; written_ < submitted_; ++written_) {
        Ticket& ticket = tickets_[written_ % kTickets];
        if (shared.encoded[kVideo] <= written_ && !broken_[kVideo]) encodeSlot(video_, ticket.video);
        if (shared.encoded[kAudio] <= written_ && !broken_[kAudio]) encodeSlot(audio_, ticket.audio);
        if (written_ == resumedTicket_) {
            // The fresh encoder's packets that the ended one had written already.
            PacketList& list = ticket.audio.packets;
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
    crew_.letGo();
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
        const VideoWork& given = ticket.video.work;
        if (given.frame) {
            video.frame.reset(av_frame_clone(given.frame.get()));
            if (!video.frame) return;
        }
        video.count = given.count;
        video.firstPts = given.firstPts;
        video.endOfStream = given.endOfStream;
        for (const FramePtr& frame : ticket.audio.work.frames) {
            FramePtr copy(av_frame_clone(frame.get()));
            if (!copy) return;
            ticket.keptAudio.frames.push_back(std::move(copy));
        }
        ticket.keptAudio.endOfStream = ticket.audio.work.endOfStream;
        ticket.keptWhole = true;
    } catch (...) {
        // Without it an ended thread's ticket is lost, as it always was.
    }
}

// A fresh encoder for a stream whose thread was ended inside ticket cutOff. Whatever
// that thread was working on (the ticket's slot of the stream) is left as it is, never
// freed or used again: the ticket takes its kept input into a fresh slot. The sound goes
// back to the first sample no packet holds yet, which the ended encoder had held back
// from earlier tickets. 0, or a negative error: AVERROR(ENOSYS) where threads are never
// ended, AVERROR(ENOMEM) where the input could not be kept, or the encoder's.
int EncoderPipeline::restart(Stream stream, uint64_t cutOff) {
    if constexpr (!platform::kThreadsMayBeEnded) return AVERROR(ENOSYS);
    Ticket& ticket = tickets_[cutOff % kTickets];
    if (!ticket.keptWhole) return AVERROR(ENOMEM);
    if (stream == kVideo) {
        const int restarted = video_.restart();
        if (restarted != 0) return restarted;
        new (&ticket.video) VideoSlot();
        ticket.video.work = std::move(ticket.keptVideo);
        return 0;
    }
    // Where the packets before the ticket end: those written, then those of the tickets
    // encoded but not written yet.
    int64_t end = soundWrittenEnd_;
    std::vector<FramePtr> sound;
    try {
        for (const FramePtr& frame : retainedSound_) sound.emplace_back(av_frame_clone(frame.get()));
        for (uint64_t k = written_; k < cutOff; ++k) {
            const Ticket& earlier = tickets_[k % kTickets];
            const PacketList& packets = earlier.audio.packets;
            if (packets.count > 0) {
                const AVPacket* last = packets.packets[packets.count - 1].get();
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
        return AVERROR(ENOMEM);
    }
    const int restarted = audio_.restart();
    if (restarted != 0) return restarted;
    new (&ticket.audio) AudioSlot();
    ticket.audio.work.frames = std::move(sound);
    ticket.audio.work.endOfStream = ticket.keptAudio.endOfStream;
    resumedTicket_ = cutOff;
    resumedFrom_ = end;
    return 0;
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
    auto writeAll = [this](Stream stream, PacketList& list) {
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
    // A picture before its sound, as the one-thread schedule gives them; the close's
    // ticket its sound first (see submitLast()).
    if (ticket.closing) {
        writeAll(kAudio, ticket.audio.packets);
        writeAll(kVideo, ticket.video.packets);
    } else {
        writeAll(kVideo, ticket.video.packets);
        writeAll(kAudio, ticket.audio.packets);
    }
    ticket.closing = false;
    if constexpr (platform::kThreadsMayBeEnded) retainSound(ticket);
    // Work the encoders could not turn into packets is lost like a failed write, and
    // reported in the ticket's order.
    for (int* error : {&ticket.video.error, &ticket.video.packets.lost, &ticket.audio.error,
                       &ticket.audio.packets.lost}) {
        muxer_.noteLoss(*error);
        *error = 0;
    }
}

}  // namespace mp4w
