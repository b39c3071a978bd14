// The lock and condition variable of the library's threads.
#pragma once

#include <mutex>
#if !defined(_WIN32)
#include <condition_variable>
#endif

namespace mp4w::platform {

#if defined(_WIN32)
// The lock and condition variable of the library's threads, Windows' own (a slim lock and
// a condition variable). libstdc++'s std::mutex and std::condition_variable go through
// winpthreads here, which gives every thread that waits on one a thread handle and an
// event that a host's thread keeps after the DLL is unloaded. Used with std::unique_lock
// and std::lock_guard like std::mutex.
class Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;
    void* native() noexcept { return &lock_; }

private:
    void* lock_ = nullptr;  // an SRWLOCK, which is one pointer, all zero when free
};

class ConditionVariable {
public:
    ConditionVariable() = default;
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;
    void wait(std::unique_lock<Mutex>& lock) noexcept;
    template <class Predicate>
    void wait(std::unique_lock<Mutex>& lock, Predicate ready) {
        while (!ready()) wait(lock);
    }
    void notify_one() noexcept;
    void notify_all() noexcept;

private:
    void* variable_ = nullptr;  // a CONDITION_VARIABLE, likewise one pointer
};
#else
using Mutex = std::mutex;
using ConditionVariable = std::condition_variable;
#endif

}  // namespace mp4w::platform
