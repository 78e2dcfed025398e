#include "support/process_counts.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

namespace probelink::testing {

namespace fs = std::filesystem;

std::int64_t process_cpu_ms() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](FILETIME t) {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) /
               10000;
    };
    return ms(kernel) + ms(user);
#else
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
#endif
}

int open_descriptors() {
#ifdef _WIN32
    // This process's handles, found one by one: Wine's GetProcessHandleCount
    // gives 0 whatever is open, and the system's whole handle table
    // (NtQuerySystemInformation) is a request on which Wine's server crashes
    // now and then while other processes come and go, leaving every program
    // of the prefix waiting for it for ever. Handle values are multiples of
    // 4, and a process of the tests holds a few hundred at most.
    int n = 0;
    for (std::uintptr_t value = 4; value < 0x8000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++n;
    }
    return n;
#else
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++n;
    }
    return n;
#endif
}

}  // namespace probelink::testing
