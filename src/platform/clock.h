// Time for every fixed limit of the library: a monotonic clock, and one scale
// that tests may shrink so that waits of seconds take milliseconds.
#pragma once

#include <chrono>

#ifdef PROBELINK_PLATFORM_SIM
#include "platform/sim/scheduler.h"
#endif

namespace probelink {

#ifdef PROBELINK_PLATFORM_SIM
// The simulated platform's clock: time passes only when every simulated
// thread waits. Each reading is a point at which another thread may run, so
// that a loop that waits on the clock alone shows as a busy wait.
struct Clock : simulation::SimClock {
    static time_point now() {
        simulation::sim_point("clock");
        return simulation::SimClock::now();
    }
};
#else
using Clock = std::chrono::steady_clock;
#endif

// A fixed limit as it is waited: `ms` times the time scale (100 % unless a
// test has set another).
Clock::duration limit(std::chrono::milliseconds ms);

// Deadline `ms` (scaled) from now.
inline Clock::time_point deadline_after(std::chrono::milliseconds ms) { return Clock::now() + limit(ms); }


// For tests: the time scale in percent (1 makes every limit a hundredth), or
// in parts per million for the fuzz targets, where every wait should cost
// next to nothing.
void set_time_scale_for_tests(int percent);
void set_time_scale_ppm_for_tests(long long per_million);

}  // namespace probelink
