// The simulated network, serial lines and USB probe under the links:
// loopback connections between the library's sockets (platform/socket.h,
// implemented in socket.cpp here), lines between its serial ports
// (serial_port.cpp here), and sessions of the USB driver (usb_device.cpp:
// the calls of a driver library that the simulator builds) with probes that
// the simulator runs on simulated threads. Everything here is
// guarded by one lock and signalled through one signal: a waiter tests its
// own condition in a loop, so that one notify for every change is enough.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>

#include "platform/sim/scheduler.h"

namespace probelink::simulation {

// One connection, both directions.
struct SimConnection {
    std::deque<std::uint8_t> to_library;
    std::deque<std::uint8_t> to_probe;
    bool established = false;   // the probe has taken the connect
    bool refused = false;       // nothing listens: the connect fails
    bool library_done = false;  // the library shut down or closed its side
    bool probe_done = false;    // the probe closed its side in order (the library reads 0 once drained)
    bool reset = false;         // either side reset it: every later call fails
    // How many bytes the probe's side takes before the library's sends
    // would block (a probe that stops reading): unlimited when negative.
    std::ptrdiff_t probe_window = -1;
};

// One serial line between the library's port and a probe.
struct SimLine {
    std::deque<std::uint8_t> to_library;
    std::deque<std::uint8_t> to_probe;
    bool library_open = false;  // the library's port is open on it
    bool gone = false;          // the device vanished: every later call fails
    bool stop = false;          // the port's stop, signalled and not yet taken
};

// One session of the USB probe, from the driver's IsUsbConnected to its
// Close_USB (or the probe's unplugging). Each write of either side is one
// transfer: a driver read takes from the first transfer waiting, at most
// the size it asks for, and what it leaves of that transfer is the next
// read's.
struct SimUsbSession {
    std::deque<std::deque<std::uint8_t>> to_library;
    std::deque<std::uint8_t> to_probe;
    bool closed = false;  // Close_USB: a read in progress fails, and so does every later call
    bool gone = false;    // the probe was unplugged
    // The probe takes no transfer: a driver write waits (without limit, as
    // a read does) until it takes them again.
    bool stalled = false;
    // Reads ended by Close_USB since the session began, for the reports.
    int reads_ended = 0;
};

// How the simulated socket layer behaves where systems differ.
struct SocketRules {
    // The socket cannot say how much input waits (socket_unread gives -1),
    // as on systems where asking is not cheap.
    bool unread_unknown = false;
    // A receive may take fewer bytes than have come (TCP keeps no message
    // boundaries): a receive takes 1 to all of them, by the scheduler's
    // choice.
    bool partial_receives = true;
};

class SimNetwork {
public:
    static SimNetwork& instance();

    // --- For the simulator (from simulated threads) ---
    // Everything back to no listeners and no connections; the network's own
    // choices (how much a receive takes) follow `seed`.
    void reset_all(SocketRules rules = {}, std::uint64_t seed = 1);
    // A choice among `n` (n > 0) by the network's seed.
    std::uint32_t choose(std::uint32_t n);
    // A probe at `port`: each connect to it makes a connection, handed to
    // `accept` on the connecting thread (which should spawn the probe's
    // thread for it); with `answers_connect` false, a connect to it stays
    // pending for ever (a probe that does not answer).
    void listen(std::uint16_t port, std::function<void(std::shared_ptr<SimConnection>)> accept,
                bool answers_connect = true);

    // The probe's side of a connection.
    // Up to `most` bytes, waiting until `deadline` for at least one: the count,
    // 0 at the deadline, -1 once the library's side is done and nothing is
    // left (or the connection was reset).
    int probe_read(SimConnection& c, std::uint8_t* buffer, int most, SimClock::time_point deadline);
    bool probe_write(SimConnection& c, const std::uint8_t* bytes, std::size_t count);
    void probe_close(SimConnection& c);
    void probe_reset(SimConnection& c);
    void probe_set_window(SimConnection& c, std::ptrdiff_t window);

    // A serial line at COM<number>: each open of it by the library hands the
    // line to `open` on the opening thread (a port that nobody listens at
    // does not open).
    void serial_line(int number, std::function<void(std::shared_ptr<SimLine>)> open);
    int probe_read(SimLine& line, std::uint8_t* buffer, int most, SimClock::time_point deadline);
    bool probe_write(SimLine& line, const std::uint8_t* bytes, std::size_t count);
    // The adapter is unplugged.
    void line_gone(SimLine& line);

    // The USB probe: each IsUsbConnected of the driver while it is plugged
    // in begins a session, handed to `begin` on the calling thread (which
    // should spawn the probe's thread for it). Not plugged in without it.
    void usb_probe(std::function<void(std::shared_ptr<SimUsbSession>)> begin);
    int probe_read(SimUsbSession& s, std::uint8_t* buffer, int most, SimClock::time_point deadline);
    // One transfer.
    bool probe_write(SimUsbSession& s, const std::uint8_t* bytes, std::size_t count);
    // The probe is unplugged: the session's calls fail; a later
    // IsUsbConnected finds it plugged in again.
    void usb_gone(SimUsbSession& s);
    void usb_stall(SimUsbSession& s, bool stalled);

    // --- For the socket layer, the serial port and the USB driver ---
    SimLock lock;
    SimSignal changed;
    SocketRules rules;

    struct Listener {
        std::function<void(std::shared_ptr<SimConnection>)> accept;
        bool answers_connect = true;
    };
    std::map<std::uint16_t, Listener> listeners;
    std::map<int, std::function<void(std::shared_ptr<SimLine>)>> lines;
    std::function<void(std::shared_ptr<SimUsbSession>)> usb_begin;
    std::shared_ptr<SimUsbSession> usb_session;  // the driver's current one

private:
    // A probe's read of what the library sent on a line or a USB session:
    // up to `most` bytes of `from`, waiting until `deadline` for one; -1
    // once `over()` says the other side is gone and nothing is left.
    template <typename Over>
    int probe_take(std::deque<std::uint8_t>& from, Over over, std::uint8_t* buffer, int most,
                   SimClock::time_point deadline) {
        std::unique_lock<SimLock> hold(lock);
        for (;;) {
            if (!from.empty()) {
                const std::size_t n = std::min(from.size(), static_cast<std::size_t>(std::max(most, 0)));
                std::copy_n(from.begin(), n, buffer);
                from.erase(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
                return static_cast<int>(n);
            }
            if (over()) return -1;
            if (SimClock::now() >= deadline) return 0;
            changed.wait_until(hold, deadline);
        }
    }

    std::uint64_t random_ = 1;
};

// Empties the simulated settings files (reset_all does it too).
void reset_profiles();

}  // namespace probelink::simulation
