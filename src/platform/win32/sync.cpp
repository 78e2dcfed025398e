/*
 * Builds the lock and the signal on Windows slim locks and condition variables; a wait gives up
 * the held lock while asleep and has it again on return.
 */
#include "platform/sync.h"

#include <windows.h>

namespace probelink {
namespace {

// The void pointer members are used in place as these types, so the sizes must match.
static_assert(sizeof(SRWLOCK) == sizeof(void*) && sizeof(CONDITION_VARIABLE) == sizeof(void*));

PSRWLOCK srw(void** p) { return reinterpret_cast<PSRWLOCK>(p); }
PCONDITION_VARIABLE cv(void** p) { return reinterpret_cast<PCONDITION_VARIABLE>(p); }

}  // namespace

void Lock::lock() { AcquireSRWLockExclusive(srw(&srw_)); }
void Lock::unlock() { ReleaseSRWLockExclusive(srw(&srw_)); }

void Signal::wait_until(std::unique_lock<Lock>& held, Clock::time_point deadline) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return;
    // Rounded up, so that a wait never ends before its deadline for want of
    // a millisecond.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    // Capped below INFINITE (0xFFFFFFFF). A wait can also wake early, so callers test their
    // condition again in a loop.
    const DWORD limit = ms >= 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(ms);
    SleepConditionVariableSRW(cv(&cv_), srw(&held.mutex()->srw_), limit, 0);
}

void Signal::wait(std::unique_lock<Lock>& held) {
    SleepConditionVariableSRW(cv(&cv_), srw(&held.mutex()->srw_), INFINITE, 0);
}

void Signal::notify_all() { WakeAllConditionVariable(cv(&cv_)); }

void cpu_relax() { YieldProcessor(); }

}  // namespace probelink
