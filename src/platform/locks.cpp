// Windows' own lock and condition variable; elsewhere the standard library's are used.
#include "platform/locks.h"

#if defined(_WIN32)
#include <windows.h>

namespace mp4w::platform {

// The header stores both objects as a plain void*, so the casts below hold only while each Windows
// type is one pointer in size.
static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

// Not recursive: a thread that locks again while holding it deadlocks.
void Mutex::lock() noexcept { AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_)); }
bool Mutex::try_lock() noexcept { return TryAcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_)) != 0; }
void Mutex::unlock() noexcept { ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&lock_)); }

// Letting go of the lock and falling asleep are one atomic step, so a notification sent after the
// caller checked its condition under the lock is not lost.
void ConditionVariable::wait(Mutex& mutex) noexcept {
    SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&variable_),
                              reinterpret_cast<PSRWLOCK>(&mutex.lock_), INFINITE, 0);
}
void ConditionVariable::notify_one() noexcept {
    WakeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&variable_));
}
void ConditionVariable::notify_all() noexcept {
    WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&variable_));
}

}  // namespace mp4w::platform
#endif
