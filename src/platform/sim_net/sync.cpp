#include "platform/sync.h"

#include <chrono>

#include "platform/thread.h"

namespace probelink {

// A spin on the simulated platform lets simulated time pass, a little at each
// turn, so that a spin bounded by time ends and one bounded by nothing shows
// as a wait that never ends.
void cpu_relax() { sleep_until(Clock::now() + std::chrono::nanoseconds(100)); }

}  // namespace probelink
