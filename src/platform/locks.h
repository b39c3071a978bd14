// The lock, the scoped lock and the condition variable of the library's threads,
// annotated for Clang's thread-safety analysis (libstdc++'s carry no annotations).
#pragma once

#include <mutex>

#include "common/thread_annotations.h"

#if !defined(_WIN32)
#include <condition_variable>
#endif

namespace mp4w::platform {

// On Windows, Windows' own slim lock: libstdc++'s std::mutex and std::condition_variable
// go through winpthreads there, which gives every thread that waits on one a thread
// handle and an event that a host's thread keeps after the DLL is unloaded. Elsewhere
// the standard library's.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
#if defined(_WIN32)
    void lock() noexcept ACQUIRE();
    bool try_lock() noexcept TRY_ACQUIRE(true);
    void unlock() noexcept RELEASE();
#else
    void lock() ACQUIRE() { mutex_.lock(); }
    bool try_lock() noexcept TRY_ACQUIRE(true) { return mutex_.try_lock(); }
    void unlock() noexcept RELEASE() { mutex_.unlock(); }
#endif
    // Where the threads that could hold the lock were ended from outside (Windows, at
    // the exit of the process): the caller alone reaches what it guards from here on,
    // without taking it.
    void heldByNoOtherThread() const ASSERT_CAPABILITY(this) {}

private:
    friend class ConditionVariable;
#if defined(_WIN32)
    void* lock_ = nullptr;  // an SRWLOCK, which is one pointer, all zero when free
#else
    std::mutex mutex_;
#endif
};

// Holds a Mutex from construction (or from lock(), made deferred) until destruction
// or unlock().
class SCOPED_CAPABILITY UniqueLock {
public:
    explicit UniqueLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex), owns_(true) { mutex.lock(); }
    UniqueLock(Mutex& mutex, std::defer_lock_t) EXCLUDES(mutex) : mutex_(mutex) {}
    ~UniqueLock() RELEASE() {
        if (owns_) mutex_.unlock();
    }
    UniqueLock(const UniqueLock&) = delete;
    UniqueLock& operator=(const UniqueLock&) = delete;

    void lock() ACQUIRE() {
        mutex_.lock();
        owns_ = true;
    }
    bool try_lock() TRY_ACQUIRE(true) {
        owns_ = mutex_.try_lock();
        return owns_;
    }
    // The lock, unless threads.gone(): a thread that may hold it was ended from outside.
    template <class Threads>
    bool lockUnlessGone(const Threads& threads) TRY_ACQUIRE(true) {
        if (try_lock()) return true;
        if (threads.gone()) return false;
        lock();
        return true;
    }
    void unlock() RELEASE() {
        owns_ = false;
        mutex_.unlock();
    }
    bool owns_lock() const { return owns_; }

private:
    Mutex& mutex_;
    bool owns_ = false;
};

// Lets a held Mutex go from construction until destruction: for the work a function
// that needs the lock does without it.
class SCOPED_CAPABILITY Unlocked {
public:
    explicit Unlocked(Mutex& mutex) RELEASE(mutex) : mutex_(mutex) { mutex.unlock(); }
    ~Unlocked() RELEASE() { mutex_.lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    Mutex& mutex_;
};

class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;
    // Waits with the lock let go, until notified (or woken spuriously); callers wait in
    // a loop over their own condition.
#if defined(_WIN32)
    void wait(Mutex& mutex) noexcept REQUIRES(mutex);
    void notify_one() noexcept;
    void notify_all() noexcept;
#else
    void wait(Mutex& mutex) REQUIRES(mutex) {
        std::unique_lock<std::mutex> held(mutex.mutex_, std::adopt_lock);
        variable_.wait(held);
        held.release();
    }
    void notify_one() noexcept { variable_.notify_one(); }
    void notify_all() noexcept { variable_.notify_all(); }
#endif

private:
#if defined(_WIN32)
    void* variable_ = nullptr;  // a CONDITION_VARIABLE, likewise one pointer
#else
    std::condition_variable variable_;
#endif
};

}  // namespace mp4w::platform
