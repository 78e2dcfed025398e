/*
 * Takes wall times from the system clock and spans from the steady one, and formats the former as
 * UTC text.
 */
#include "serve_time.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace probelink::serve {

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t steady_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

std::string time_text(std::int64_t ms) {
    // Integer division drops the milliseconds: 1999 gives second 1.
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
#ifdef _WIN32
    // Both variants fill the local parts, so concurrent calls share no buffer.
    gmtime_s(&parts, &seconds);
#else
    gmtime_r(&seconds, &parts);
#endif
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

}  // namespace probelink::serve
