// The lock and the signal over which the receive thread hands input to the
// caller's thread. On Windows they are the system's slim reader/writer lock
// and condition variable, which sleep and wake far faster than the runtime's
// event-based ones; elsewhere the standard library's.
#pragma once

#include <chrono>
#include <mutex>

#include "platform/clock.h"

#ifndef _WIN32
#include <condition_variable>
#endif

namespace probelink {

#if defined(PROBELINK_PLATFORM_SIM)

// The simulated platform's: taking, giving up, waiting and notifying are
// points at which its scheduler may switch threads.
using Lock = simulation::SimLock;
using Signal = simulation::SimSignal;

#elif defined(_WIN32)

class Lock {
public:
    void lock();
    void unlock();

private:
    friend class Signal;
    void* srw_ = nullptr;  // an SRWLOCK, which is one pointer and starts at zero
};

class Signal {
public:
    // Sleeps until notified or `deadline`, the lock given up meanwhile; may
    // wake early, so callers test their condition in a loop.
    void wait_until(std::unique_lock<Lock>& held, Clock::time_point deadline);
    void wait(std::unique_lock<Lock>& held);
    void notify_all();

private:
    void* cv_ = nullptr;  // a CONDITION_VARIABLE, likewise
};

#else

using Lock = std::mutex;

class Signal {
public:
    void wait_until(std::unique_lock<Lock>& held, Clock::time_point deadline) { cv_.wait_until(held, deadline); }
    void wait(std::unique_lock<Lock>& held) { cv_.wait(held); }
    void notify_all() { cv_.notify_all(); }

private:
    std::condition_variable cv_;
};

#endif

// Gives the core back for a moment in a busy wait: a pause instruction.
void cpu_relax();

}  // namespace probelink
