// What the test process holds, for tests that look for leaks: its CPU time
// and its open descriptors (on Windows, its handles). No test framework, so
// that plain programs (the soak) can use it too.
#pragma once

#include <cstdint>

namespace probelink::testing {

// CPU time the process has used, in milliseconds.
std::int64_t process_cpu_ms();

// Open descriptors (on Windows: handles) of the process, or -1 where that
// cannot be counted.
int open_descriptors();

}  // namespace probelink::testing
