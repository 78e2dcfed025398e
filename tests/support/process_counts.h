// What the test process holds, for tests that look for leaks: its CPU time
// and its open descriptors (on Windows, its handles). No test framework, so
// that plain programs (the soak) can use it too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probelink::testing {

// CPU time the process has used, in milliseconds.
std::int64_t process_cpu_ms();

// One open descriptor (on Windows: handle): its number, its kind ("fd"; on
// Windows the object type: File, Event, Thread, ...) and what it names (the
// link's target; on Windows the object name), either of them maybe empty.
struct OpenHandle {
    long value = 0;
    std::string type;
    std::string name;
};

// The descriptors (on Windows: handles) that the process holds for its own
// use. On Windows that leaves out the handles of the live mutexes and
// condition variables of the C and C++ runtime (winpthreads, linked into each
// module of the build): a mutex makes its wait event at its first
// contention, a condition variable its two semaphores at its first wait, and
// each keeps them as long as it lives. The process-wide ones (the thread
// registry's lock in each runtime copy, taken by std::thread::join and by a
// thread on its way out) so add a handle once, at a random moment, and never
// again. Any other event or semaphore is counted.
std::vector<OpenHandle> open_handles();

// How many open_handles() gives, or -1 where they cannot be listed.
int open_descriptors();

// What `now` holds that `before` did not (same number, type and name), for
// telling what grew.
std::vector<OpenHandle> handles_not_in(const std::vector<OpenHandle>& now, const std::vector<OpenHandle>& before);

// "0x1a4 Event", "7 fd socket:[1234]": one line's worth.
std::string describe(const OpenHandle& handle);

// What a soak counts: the open descriptors (handles) as open_handles() lists
// them, the threads and the resident memory of the process (-1 where a count
// cannot be had).
struct ProcessCounts {
    std::vector<OpenHandle> handles;
    long descriptors = -1;
    long threads = -1;
    long resident_kb = -1;
};
ProcessCounts process_counts();

}  // namespace probelink::testing
