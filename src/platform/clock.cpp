/*
 * Stretches or shrinks limits by one atomic scale that the test setters replace.
 */
#include "platform/clock.h"

#include <atomic>

namespace probelink {
namespace {
// Parts per million: 1,000,000 is real time.
std::atomic<long long> scale_ppm{1000000};
}  // namespace

Clock::duration limit(std::chrono::milliseconds ms) {
    // Multiplies before dividing, in nanoseconds: 2 s at 10,000 ppm gives 20 ms.
    return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ms) * scale_ppm.load() / 1000000);
}

void set_time_scale_for_tests(int percent) { scale_ppm.store(static_cast<long long>(percent) * 10000); }

void set_time_scale_ppm_for_tests(long long per_million) { scale_ppm.store(per_million); }

}  // namespace probelink
