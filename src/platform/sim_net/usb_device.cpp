// The USB probe of the simulated platform, and the four calls of its driver.
// The simulator builds a driver library of its own that exports them under
// the driver's names and calls these, so that the library finds, loads and
// calls it as it does the maker's: one write per request, each taken by the
// probe at once; one read per request, which waits without limit for the
// probe's next transfer and ends early only by Close_USB or an unplugging. A
// probe that takes no transfer for a while holds a write as long.
#include <algorithm>

#include "platform/sim_net/network.h"

namespace probelink::simulation {
namespace {

SimNetwork& net() { return SimNetwork::instance(); }

// The session the driver's calls go to, or null (closed, gone or none).
SimUsbSession* open_session() {
    SimUsbSession* s = net().usb_session.get();
    return s != nullptr && !s->closed && !s->gone ? s : nullptr;
}

}  // namespace

void SimNetwork::usb_probe(std::function<void(std::shared_ptr<SimUsbSession>)> begin) {
    std::lock_guard<SimLock> hold(lock);
    usb_begin = std::move(begin);
}

int SimNetwork::probe_read(SimUsbSession& s, std::uint8_t* buffer, int most, SimClock::time_point deadline) {
    return probe_take(s.to_probe, [&s] { return s.closed || s.gone; }, buffer, most, deadline);
}

bool SimNetwork::probe_write(SimUsbSession& s, const std::uint8_t* bytes, std::size_t count) {
    std::lock_guard<SimLock> hold(lock);
    if (s.gone) return false;
    if (!s.closed && count > 0) s.to_library.emplace_back(bytes, bytes + count);
    changed.notify_all();
    return true;
}

void SimNetwork::usb_stall(SimUsbSession& s, bool stalled) {
    std::lock_guard<SimLock> hold(lock);
    s.stalled = stalled;
    changed.notify_all();
}

void SimNetwork::usb_gone(SimUsbSession& s) {
    std::lock_guard<SimLock> hold(lock);
    s.gone = true;
    changed.notify_all();
}

}  // namespace probelink::simulation

using probelink::simulation::SimLock;
using probelink::simulation::SimUsbSession;

// The driver's calls, as its exports take them (found by the driver library
// in the program that loads it).
extern "C" {

__attribute__((visibility("default"))) int probelink_sim_usb_is_connected(int) {
    std::shared_ptr<SimUsbSession> begun;
    std::function<void(std::shared_ptr<SimUsbSession>)> begin;
    {
        auto& n = probelink::simulation::SimNetwork::instance();
        std::lock_guard<SimLock> hold(n.lock);
        if (!n.usb_begin) return 0;
        // A session still open is the library's own, asked again: it stays.
        if (probelink::simulation::open_session() != nullptr) return 1;
        n.usb_session = begun = std::make_shared<SimUsbSession>();
        begin = n.usb_begin;
        n.changed.notify_all();
    }
    begin(begun);
    return 1;
}

__attribute__((visibility("default"))) int probelink_sim_usb_write(const std::uint8_t* bytes, std::uint32_t count) {
    auto& n = probelink::simulation::SimNetwork::instance();
    std::unique_lock<SimLock> hold(n.lock);
    const std::shared_ptr<SimUsbSession> session = n.usb_session;
    for (;;) {
        if (!session || session->closed || session->gone) return 1;
        if (!session->stalled) break;
        n.changed.wait(hold);
    }
    session->to_probe.insert(session->to_probe.end(), bytes, bytes + count);
    n.changed.notify_all();
    return 0;
}

__attribute__((visibility("default"))) int probelink_sim_usb_read(std::uint8_t* buffer, std::int32_t size,
                                                                  std::int32_t* count) {
    auto& n = probelink::simulation::SimNetwork::instance();
    std::unique_lock<SimLock> hold(n.lock);
    const std::shared_ptr<SimUsbSession> session = n.usb_session;
    if (!session) return 1;
    for (;;) {
        SimUsbSession& s = *session;
        if (s.closed || s.gone) {
            if (s.closed) ++s.reads_ended;
            return 1;
        }
        if (!s.to_library.empty()) {
            auto& transfer = s.to_library.front();
            const std::size_t k = std::min(transfer.size(), static_cast<std::size_t>(std::max(size, 0)));
            std::copy_n(transfer.begin(), k, buffer);
            transfer.erase(transfer.begin(), transfer.begin() + static_cast<std::ptrdiff_t>(k));
            if (transfer.empty()) s.to_library.pop_front();
            *count = static_cast<std::int32_t>(k);
            n.changed.notify_all();
            return 0;
        }
        n.changed.wait(hold);
    }
}

__attribute__((visibility("default"))) int probelink_sim_usb_close() {
    auto& n = probelink::simulation::SimNetwork::instance();
    std::lock_guard<SimLock> hold(n.lock);
    if (n.usb_session) n.usb_session->closed = true;
    n.changed.notify_all();
    return 0;
}

}  // extern "C"
