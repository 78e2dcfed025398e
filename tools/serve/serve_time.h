// Wall-clock times for probelink-serve's log, status and "busy" answers.
#pragma once

#include <cstdint>
#include <string>

namespace probelink::serve {

// Milliseconds since 1970 (UTC).
std::int64_t now_ms();
// Milliseconds of a steady clock, for limits and keepalives.
std::int64_t steady_ms();
// "2026-12-25 15:40:02 UTC" of such a time.
std::string time_text(std::int64_t ms);

}  // namespace probelink::serve
