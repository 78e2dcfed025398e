// The threads the library starts (the receive thread is the only one), and
// the sleeps and yields of its waits. Every one goes through here, so that a
// build on a simulated platform can run them on threads of its own.
#pragma once

#include <functional>
#include <thread>

#include "platform/clock.h"

namespace probelink {

#ifdef PROBELINK_PLATFORM_SIM

// On the simulated platform: simulated threads, sleeps and yields.
class Thread {
public:
    bool start(std::function<void()> body) {
        id_ = simulation::sim_spawn(std::move(body), "receive");
        return true;
    }
    void join() { simulation::sim_join(id_); }
    void detach() { simulation::sim_detach(id_); }

private:
    simulation::Scheduler::ThreadId id_ = -1;
};

inline void thread_yield() { simulation::sim_point("yield"); }
inline void sleep_until(Clock::time_point t) { simulation::sim_sleep_until(t, "sleep"); }

#else

class Thread {
public:
    // Starts `body` on a new thread: false when none could be made.
    bool start(std::function<void()> body) {
        try {
            thread_ = std::thread(std::move(body));
        } catch (const std::system_error&) {
            return false;
        }
        return true;
    }
    void join() { thread_.join(); }
    // The thread ends by itself; nothing waits for it.
    void detach() { thread_.detach(); }

private:
    std::thread thread_;
};

// Gives the rest of the time slice to another thread.
inline void thread_yield() { std::this_thread::yield(); }

// Sleeps until `t` (a point of the library's clock, not scaled).
inline void sleep_until(Clock::time_point t) {
    while (Clock::now() < t) std::this_thread::sleep_until(t);
}

#endif

// Sleeps for the fixed limit `ms`, scaled.
inline void pause_for(std::chrono::milliseconds ms) { sleep_until(Clock::now() + limit(ms)); }

}  // namespace probelink
