// A crew: threads of the library's own, or helpers of the process's pool, that share one
// block with the handle part that owns them. Every crew keeps the same rules:
// - Its threads are never joined. A host may close while it holds the system's loader
//   lock (a plugin's unload, a global destructor), when no thread can end: the owner
//   waits for the work it handed on, never for a thread's end.
// - They block every signal and keep the library loaded while they run (WorkerThread).
// - Each holds a reference to the block, which so outlives the owner while a thread is
//   on its way out. A thread reaches into its owner only for work handed on and not yet
//   done; once it finds the block stopping and nothing left, it touches the block alone
//   and leaves.
// - Where the threads no longer exist (Windows ends every other thread of an exiting
//   process before the libraries' unload notifications), the owner takes no lock one of
//   them may have held and does their remaining work on its own thread.
// The owner keeps only its scheduling: what work is, who takes it, and in what order.
#pragma once

#include <array>
#include <cerrno>
#include <functional>
#include <memory>
#include <utility>

#include "common/thread_annotations.h"
#include "platform/locks.h"
#include "platform/worker_thread.h"

namespace mp4w::platform {

class CrewThreads;

// What every crew's block holds besides its owner's fields.
struct CrewBlock {
    Mutex mutex;
    ConditionVariable workGiven;  // the threads wait here for work
    ConditionVariable workDone;   // the owner waits here for theirs
    bool ownerWaiting GUARDED_BY(mutex) = false;  // wake the owner only when it waits
    bool stopping GUARDED_BY(mutex) = false;      // nothing more comes: a thread with nothing left leaves

    // A thread's word that it finished some work.
    void tellOwner() REQUIRES(mutex) {
        if (ownerWaiting) workDone.notify_one();
    }
    // The owner waits for a thread's word, the lock let go meanwhile; false, without
    // waiting, where the threads are gone.
    [[nodiscard]] bool waitForThreads(const CrewThreads& threads) REQUIRES(mutex);
};

// The threads that reach one block.
class CrewThreads {
public:
    // Who reaches the block: threads the crew starts, or helpers of the process's pool
    // (platform/helper_pool.h) that take the work the crew lends them.
    enum class Kind { kOwnThreads, kPoolHelpers };

    // Whether they were ended from outside while they were expected to run: every thread
    // of the crew's own, or any helper of the pool.
    bool gone() const;

protected:
    CrewThreads() = default;
    ~CrewThreads() = default;
    [[nodiscard]] int startThread(std::function<void()> body, const char* name);

    static constexpr int kMostThreads = 2;
    std::array<WorkerThread, kMostThreads> threads_;
    int started_ = 0;
    Kind kind_ = Kind::kOwnThreads;
};

template <class Block>
class ThreadCrew : public CrewThreads {
public:
    ThreadCrew() = default;
    ~ThreadCrew() { stop(); }
    ThreadCrew(const ThreadCrew&) = delete;
    ThreadCrew& operator=(const ThreadCrew&) = delete;

    // Makes the block the threads will share: 0, or -ENOMEM.
    [[nodiscard]] int form(Kind kind = Kind::kOwnThreads) {
        try {
            block_ = std::make_shared<Block>();
        } catch (...) {
            return -ENOMEM;
        }
        kind_ = kind;
        started_ = 0;
        return 0;
    }
    bool formed() const { return block_ != nullptr; }
    Block& block() const { return *block_; }

    // Starts a thread of the crew's own that runs body(block), with its own reference
    // to the block: 0, or a negative error (WorkerThread::start).
    template <class Body>
    [[nodiscard]] int start(Body body, const char* name) {
        try {
            return startThread([keep = block_, body = std::move(body)]() mutable { body(*keep); }, name);
        } catch (...) {
            return -ENOMEM;
        }
    }
    // A task for the process's helpers that runs body(block), with its own reference.
    template <class Body>
    std::function<void()> lend(Body body) const {
        return [keep = block_, body = std::move(body)] { body(*keep); };
    }

    // Nothing more comes: a thread with nothing left leaves, and the block is the
    // threads' alone.
    void stop() {
        if (!block_) return;
        {
            UniqueLock lock(block_->mutex, std::defer_lock);
            if (lock.lockUnlessGone(*this)) block_->stopping = true;
        }
        block_->workGiven.notify_all();
        block_.reset();
    }
    // Where gone(): lets the ended threads stop (see letEndedThreadsStop) and gives the
    // block to the owner's thread alone. The caller then marks the block's lock
    // heldByNoOtherThread().
    Block& takeOver() {
        letEndedThreadsStop();
        return *block_;
    }
    // After takeOver(): the ended threads keep their references, so the block, whose
    // condition variables they were waiting on, is never torn down.
    void letGo() { block_.reset(); }

private:
    std::shared_ptr<Block> block_;
};

}  // namespace mp4w::platform
