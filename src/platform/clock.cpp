#include "platform/clock.h"

#include <atomic>
#include <thread>

namespace probelink {
namespace {
std::atomic<int> scale_percent{100};
}

Clock::duration limit(std::chrono::milliseconds ms) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(ms) * scale_percent.load() / 100);
}

void pause_for(std::chrono::milliseconds ms) { std::this_thread::sleep_for(limit(ms)); }

void set_time_scale_for_tests(int percent) { scale_percent.store(percent); }

}  // namespace probelink
