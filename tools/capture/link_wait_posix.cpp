#include <chrono>

#include "link_wait.h"

namespace probelink::capture {
namespace {

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool LinkWait::open(SocketHandle a, SocketHandle b) {
    sockets_[0] = a;
    sockets_[1] = b;
    awake_until_ns_ = 0;
    return true;
}

void LinkWait::close() { sockets_[0] = sockets_[1] = invalid_socket; }

int LinkWait::wait(SocketWatch* watches, int count, std::int32_t ms) {
    // Awake: polls that do not sleep, until something comes or the time is
    // up; a poll that sleeps takes the rest.
    int r = 0;
    while (now_ns() < awake_until_ns_) {
        r = socket_wait_any(watches, count, 0);
        if (r != 0) break;
    }
    if (r == 0) r = socket_wait_any(watches, count, ms);
    if (r > 0) awake_until_ns_ = now_ns() + std::int64_t{awake_us} * 1000;
    return r;
}

}  // namespace probelink::capture
