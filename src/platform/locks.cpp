// Windows' own lock and condition variable; elsewhere the standard library's are used.
#include "platform/locks.h"

#if defined(_WIN32)
#include <windows.h>

namespace mp4w::platform {

static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

void Mutex::lock() noexcept { AcquireSRWLockExclusive(static_cast<PSRWLOCK>(native())); }
bool Mutex::try_lock() noexcept { return TryAcquireSRWLockExclusive(static_cast<PSRWLOCK>(native())) != 0; }
void Mutex::unlock() noexcept { ReleaseSRWLockExclusive(static_cast<PSRWLOCK>(native())); }

void ConditionVariable::wait(std::unique_lock<Mutex>& lock) noexcept {
    SleepConditionVariableSRW(reinterpret_cast<PCONDITION_VARIABLE>(&variable_),
                              static_cast<PSRWLOCK>(lock.mutex()->native()), INFINITE, 0);
}
void ConditionVariable::notify_one() noexcept {
    WakeConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&variable_));
}
void ConditionVariable::notify_all() noexcept {
    WakeAllConditionVariable(reinterpret_cast<PCONDITION_VARIABLE>(&variable_));
}

}  // namespace mp4w::platform
#endif
