// The socket layer on the simulated network: the calls of platform/socket.h
// over SimNetwork's connections, every wait a simulated one. Sockets are
// non-blocking as the TCP link leaves them; a blocking socket is not needed
// by the library and is not modelled.
#include "platform/socket.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "platform/sim_net/network.h"

namespace probelink {

using simulation::SimClock;
using simulation::SimConnection;
using simulation::SimNetwork;

namespace {

// A handle's entry. `connection` stays null until socket_connect() fills it, so an opened but
// unconnected socket looks to connection_of() just like an unknown handle.
struct SimSocket {
    std::shared_ptr<SimConnection> connection;
    bool connecting = false;
};

// Guarded by the network's lock.
std::map<SocketHandle, SimSocket>& sockets() {
    static std::map<SocketHandle, SimSocket> all;
    return all;
}
// Goes up with each socket_open() and is not rewound by reset_all(), so a handle kept from before
// a reset does not name a newer socket.
SocketHandle next_handle = 3;

// The heap state behind SocketWaiter::input_, where -1 means there is none. `woken` stays set once
// set; `nudged` is used up by the wait that sees it.
struct WaiterState {
    bool woken = false;
    bool nudged = false;
};

SimNetwork& net() { return SimNetwork::instance(); }

// Call with the network's lock held, and use the pointer no longer than that: once the lock is
// free, another thread can erase the entry and drop its reference.
SimConnection* connection_of(SocketHandle s) {
    auto it = sockets().find(s);
    return it == sockets().end() ? nullptr : it->second.connection.get();
}

// Whether a wait for input on `c` is over: input, or nothing more to come.
bool readable(const SimConnection* c) {
    // A null connection counts as readable so that a wait on a closed handle ends; the receive
    // that follows then reports SocketError::other.
    return c == nullptr || c->reset || !c->to_library.empty() || c->probe_done || c->library_done;
}

SimClock::time_point after_ms(std::int32_t ms) { return SimClock::now() + std::chrono::milliseconds(ms); }

}  // namespace

SocketHandle socket_open() {
    std::lock_guard<simulation::SimLock> hold(net().lock);
    const SocketHandle s = next_handle++;
    sockets()[s] = SimSocket{};
    return s;
}

// The dot appended to `host` ends the fourth number, so the loop needs no extra step after it.
// "1.2.3" stops at n = 3 and fails; "1.2.3.4." meets a fifth dot with no digit before it and
// fails; so does an empty host.
bool socket_resolve(const std::string& host, std::uint32_t& address) {
    // Dotted quads only: the simulated network has no names.
    std::uint32_t parts[4] = {};
    int n = 0;
    std::uint32_t value = 0;
    bool digit = false;
    for (const char ch : host + ".") {
        if (ch >= '0' && ch <= '9') {
            value = value * 10 + static_cast<std::uint32_t>(ch - '0');
            // Checked at each digit, so `value` is at most 255 before the next multiplication and
            // cannot overflow, however long the number is.
            if (value > 255) return false;
            digit = true;
        } else if (ch == '.' && digit && n < 4) {
            parts[n++] = value;
            value = 0;
            digit = false;
        } else {
            return false;
        }
    }
    if (n != 4) return false;
    address = parts[0] | parts[1] << 8 | parts[2] << 16 | parts[3] << 24;  // network order, as the real one
    return true;
}

bool socket_set_blocking(SocketHandle, bool blocking) { return !blocking; }
void socket_set_no_delay(SocketHandle) {}

// The address is ignored; the port alone picks the listener. Even an immediate answer or refusal
// is returned as would_block, so the caller learns the outcome from socket_wait_writable() and
// then socket_pending_error(). With a listener that does not answer, neither `refused` nor
// `established` is set here, and the wait runs to its limit.
SocketError socket_connect(SocketHandle s, std::uint32_t, std::uint16_t port) {
    std::shared_ptr<SimConnection> c = std::make_shared<SimConnection>();
    // A copy, taken under the lock and called after it is released: the callback may use
    // SimNetwork calls that take the lock, and the listener table may change meanwhile.
    std::function<void(std::shared_ptr<SimConnection>)> accept;
    {
        std::lock_guard<simulation::SimLock> hold(net().lock);
        auto it = sockets().find(s);
        if (it == sockets().end()) return SocketError::other;
        it->second.connection = c;
        it->second.connecting = true;
        auto l = net().listeners.find(port);
        if (l == net().listeners.end()) {
            c->refused = true;
        } else if (l->second.answers_connect) {
            c->established = true;
            accept = l->second.accept;
        }
        net().changed.notify_all();
    }
    if (accept) accept(c);
    return SocketError::would_block;
}

int socket_wait_writable(SocketHandle s, std::int32_t ms) {
    const SimClock::time_point deadline = after_ms(ms);
    std::unique_lock<simulation::SimLock> hold(net().lock);
    for (;;) {
        // Looked up again at each turn, because the wait below releases the lock and the socket
        // may be closed during it.
        SimConnection* c = connection_of(s);
        if (c == nullptr) return -1;
        // A failed or ended connection counts as writable, as with a real socket, so that the
        // caller goes on and finds the error.
        if (c->refused || c->reset || c->library_done || c->probe_done) return 1;
        // A negative window means no limit. With a window of 4 and 4 bytes queued, 4 < 4 is false
        // and the wait goes on until probe_read() takes some or the window grows.
        if (c->established &&
            (c->probe_window < 0 || static_cast<std::ptrdiff_t>(c->to_probe.size()) < c->probe_window))
            return 1;
        // Tested after the state, so a limit of 0 still polls once and a change that comes right
        // at the deadline is still reported.
        if (SimClock::now() >= deadline) return 0;
        net().changed.wait_until(hold, deadline);
    }
}

// A connect still in progress also gives none, so the answer means something only after
// socket_wait_writable() has returned 1. Reading the error does not clear it.
SocketError socket_pending_error(SocketHandle s) {
    std::lock_guard<simulation::SimLock> hold(net().lock);
    const SimConnection* c = connection_of(s);
    if (c == nullptr || c->refused) return SocketError::other;
    if (c->reset) return SocketError::reset;
    return SocketError::none;
}

int socket_send(SocketHandle s, const std::uint8_t* bytes, int count, SocketError& error) {
    std::lock_guard<simulation::SimLock> hold(net().lock);
    SimConnection* c = connection_of(s);
    error = SocketError::none;
    if (c == nullptr || !c->established || c->library_done) {
        error = SocketError::other;
        return -1;
    }
    if (c->reset) {
        error = SocketError::reset;
        return -1;
    }
    // `count` must not be negative, since it becomes an unsigned size here.
    std::size_t room = static_cast<std::size_t>(count);
    if (c->probe_window >= 0) {
        const std::ptrdiff_t left = c->probe_window - static_cast<std::ptrdiff_t>(c->to_probe.size());
        // With a window of 10, 7 bytes queued and a count of 5, `left` is 3 and 3 bytes are taken;
        // the caller has to send the other 2. A window lowered below what is queued makes `left`
        // negative, and the max with 0 keeps that from turning into a huge unsigned size.
        room = std::min(room, static_cast<std::size_t>(std::max<std::ptrdiff_t>(left, 0)));
    }
    // An empty send is not a full window: it returns 0 without an error.
    if (room == 0 && count > 0) {
        error = SocketError::would_block;
        return -1;
    }
    c->to_probe.insert(c->to_probe.end(), bytes, bytes + room);
    net().changed.notify_all();
    return static_cast<int>(room);
}

int socket_recv_two(SocketHandle s, std::uint8_t* first, int first_size, std::uint8_t* second, int second_size,
                    SocketError& error) {
    std::lock_guard<simulation::SimLock> hold(net().lock);
    SimConnection* c = connection_of(s);
    error = SocketError::none;
    if (c == nullptr) {
        error = SocketError::other;
        return -1;
    }
    // Comes before the look at the queue, so a reset is reported even if received bytes are still
    // there.
    if (c->reset) {
        error = SocketError::reset;
        return -1;
    }
    // The end of the stream is reported only once the queue is empty, so bytes written before
    // probe_close() are still delivered.
    if (c->to_library.empty()) {
        if (c->probe_done || c->library_done) return 0;
        error = SocketError::would_block;
        return -1;
    }
    const int room = first_size + (second != nullptr ? second_size : 0);
    std::size_t n = std::min(c->to_library.size(), static_cast<std::size_t>(std::max(room, 0)));
    // choose(n) gives 0 to n - 1, so the receive is cut to between 1 and n bytes: with 8 available
    // and a choice of 2, it gives 3. It must not become 0, which the caller would take for an
    // orderly close.
    if (n > 1 && net().rules.partial_receives) n = 1 + net().choose(static_cast<std::uint32_t>(n));
    // With sizes 4 and 16 and 10 bytes queued, `first` gets 4 and `second` gets 6. When `second`
    // is null its size was left out of `room`, so nothing remains for the second copy.
    const std::size_t to_first = std::min(n, static_cast<std::size_t>(std::max(first_size, 0)));
    const auto from = c->to_library.begin();
    std::copy_n(from, to_first, first);
    if (n > to_first) std::copy_n(from + static_cast<std::ptrdiff_t>(to_first), n - to_first, second);
    c->to_library.erase(from, from + static_cast<std::ptrdiff_t>(n));
    net().changed.notify_all();
    return static_cast<int>(n);
}

int socket_recv(SocketHandle s, std::uint8_t* buffer, int size, SocketError& error) {
    return socket_recv_two(s, buffer, size, nullptr, 0, error);
}

// socket_send() itself does not wait for room, so it serves here unchanged.
int socket_send_now(SocketHandle s, const std::uint8_t* bytes, int count, SocketError& error) {
    return socket_send(s, bytes, count, error);
}

int socket_unread(SocketHandle s) {
    std::lock_guard<simulation::SimLock> hold(net().lock);
    if (net().rules.unread_unknown) return -1;
    const SimConnection* c = connection_of(s);
    // Capped at the largest 32-bit signed value so that a longer queue does not come out as a
    // negative count.
    return c == nullptr ? -1 : static_cast<int>(std::min<std::size_t>(c->to_library.size(), 0x7FFFFFFF));
}

// The handle stays valid: bytes already received can still be read, sends fail, and a wait for
// input ends because readable() looks at `library_done`.
void socket_shutdown(SocketHandle s) {
    std::lock_guard<simulation::SimLock> hold(net().lock);
    if (SimConnection* c = connection_of(s)) c->library_done = true;
    net().changed.notify_all();
}

void socket_close(SocketHandle s) {
    std::lock_guard<simulation::SimLock> hold(net().lock);
    auto it = sockets().find(s);
    if (it == sockets().end()) return;
    // The probe may hold its own reference to the connection, so it has to be told before the
    // entry goes. It can still read what is queued before probe_read() gives -1.
    if (it->second.connection) it->second.connection->library_done = true;
    sockets().erase(it);
    net().changed.notify_all();
}

// Close an open waiter before opening it again, as the old state's pointer is overwritten here.
bool SocketWaiter::open(SocketHandle s) {
    socket_ = s;
    input_ = reinterpret_cast<std::intptr_t>(new WaiterState);
    return true;
}

int SocketWaiter::wait() {
    auto* w = reinterpret_cast<WaiterState*>(input_);
    std::unique_lock<simulation::SimLock> hold(net().lock);
    for (;;) {
        // Tested first and left set, so later waits return 0 too, even with input there. Several
        // nudges before one wait count as one.
        if (w->woken) return 0;
        if (w->nudged) {
            w->nudged = false;
            return 0;
        }
        if (readable(connection_of(socket_))) return 1;
        // There is no deadline, so whatever changes a flag or a state tested above must notify
        // `changed`, or this thread sleeps on.
        net().changed.wait(hold);
    }
}

// Waits, as a blocking receive with a timeout does, for the first byte, then
// receives what is there.
int SocketWaiter::receive(std::uint8_t* first, int first_size, std::uint8_t* second, int second_size, std::int32_t ms,
                          SocketError& error) {
    {
        // This wait ends by input, an ended connection or the deadline; it does not look at
        // `woken` or `nudged`. The block releases the lock before socket_recv_two() takes it, so
        // another reader may get the bytes first, and the result is then would_block.
        const SimClock::time_point deadline = after_ms(ms < 0 ? 0 : ms);
        std::unique_lock<simulation::SimLock> hold(net().lock);
        while (!readable(connection_of(socket_)) && SimClock::now() < deadline)
            net().changed.wait_until(hold, deadline);
    }
    return socket_recv_two(socket_, first, first_size, second, second_size, error);
}

int SocketWaiter::unread() { return socket_unread(socket_); }

// The flag is set under the lock, so a wait cannot miss it between its test and its sleep.
void SocketWaiter::wake() {
    std::lock_guard<simulation::SimLock> hold(net().lock);
    if (input_ != -1) reinterpret_cast<WaiterState*>(input_)->woken = true;
    net().changed.notify_all();
}

void SocketWaiter::nudge() {
    std::lock_guard<simulation::SimLock> hold(net().lock);
    if (input_ != -1) reinterpret_cast<WaiterState*>(input_)->nudged = true;
    net().changed.notify_all();
}

// Takes no lock and frees the state, so no other thread may still be in wait(), wake() or nudge().
// A second call, such as the destructor's, does nothing more.
void SocketWaiter::close() {
    if (input_ != -1) delete reinterpret_cast<WaiterState*>(input_);
    input_ = -1;
    socket_ = invalid_socket;
}

// Peers are the simulator's own (SimNetwork::listen): the library neither
// listens nor accepts.
SocketHandle socket_listen(std::uint32_t, std::uint16_t&, int) { return invalid_socket; }
SocketHandle socket_listen_at(const std::string&, std::uint16_t&) { return invalid_socket; }
SocketHandle socket_accept(SocketHandle) { return invalid_socket; }
bool socket_peer(SocketHandle, std::uint32_t&, std::uint16_t&) { return false; }
void socket_set_timeouts(SocketHandle, std::int32_t, std::int32_t) {}
bool socket_timed_out() { return false; }

// Unlike after socket_close(), the probe does not get to read what is still queued: probe_read()
// tests `reset` first and gives -1.
void socket_close_with_reset(SocketHandle s) {
    std::lock_guard<simulation::SimLock> hold(net().lock);
    if (SimConnection* c = connection_of(s)) c->reset = true;
    sockets().erase(s);
    net().changed.notify_all();
}

// Does not return -1: an unknown handle counts as readable, and the receive reports the error.
int socket_wait_readable(SocketHandle s, std::int32_t ms) {
    const SimClock::time_point deadline = after_ms(ms);
    std::unique_lock<simulation::SimLock> hold(net().lock);
    for (;;) {
        if (readable(connection_of(s))) return 1;
        if (SimClock::now() >= deadline) return 0;
        net().changed.wait_until(hold, deadline);
    }
}

bool socket_layer_start() { return true; }

}  // namespace probelink

namespace probelink::simulation {

// An xorshift generator: the same seed and the same order of calls give the same choices. `n` must
// not be 0, and the caller holds the lock, as socket_recv_two() does.
std::uint32_t SimNetwork::choose(std::uint32_t n) {
    random_ ^= random_ << 13;
    random_ ^= random_ >> 7;
    random_ ^= random_ << 17;
    return static_cast<std::uint32_t>((random_ >> 16) % n);
}

SimNetwork& SimNetwork::instance() {
    static SimNetwork network;
    return network;
}

void SimNetwork::reset_all(SocketRules r, std::uint64_t seed) {
    std::lock_guard<SimLock> hold(lock);
    // The | 1 applies after the multiplication and keeps the state from being 0, where the shifts
    // in choose() would leave it for good. A seed of 0 gives 1.
    random_ = seed * 0x9E3779B97F4A7C15ull | 1;
    listeners.clear();
    lines.clear();
    sockets().clear();
    usb_begin = nullptr;
    usb_session.reset();
    rules = r;
    reset_profiles();
}

void SimNetwork::listen(std::uint16_t port, std::function<void(std::shared_ptr<SimConnection>)> accept,
                        bool answers_connect) {
    std::lock_guard<SimLock> hold(lock);
    // Listening again on a port replaces its earlier listener; connections already made are not
    // touched.
    listeners[port] = Listener{std::move(accept), answers_connect};
}

// The results differ from socket_recv()'s: 0 means that the deadline passed, and -1 that the
// connection was reset or that the library closed and its queued bytes have been read.
int SimNetwork::probe_read(SimConnection& c, std::uint8_t* buffer, int most, SimClock::time_point deadline) {
    std::unique_lock<SimLock> hold(lock);
    for (;;) {
        if (c.reset) return -1;
        if (!c.to_probe.empty()) {
            const std::size_t n = std::min(c.to_probe.size(), static_cast<std::size_t>(std::max(most, 0)));
            std::copy_n(c.to_probe.begin(), n, buffer);
            c.to_probe.erase(c.to_probe.begin(), c.to_probe.begin() + static_cast<std::ptrdiff_t>(n));
            // Taking bytes makes room in the window, which a thread in socket_wait_writable() may
            // be waiting for.
            changed.notify_all();
            return static_cast<int>(n);
        }
        if (c.library_done) return -1;
        if (SimClock::now() >= deadline) return 0;
        changed.wait_until(hold, deadline);
    }
}

bool SimNetwork::probe_write(SimConnection& c, const std::uint8_t* bytes, std::size_t count) {
    std::lock_guard<SimLock> hold(lock);
    if (c.reset || c.probe_done) return false;
    // Bytes sent to a library that has closed its side are lost, as a
    // closed socket's are.
    if (!c.library_done) c.to_library.insert(c.to_library.end(), bytes, bytes + count);
    changed.notify_all();
    return true;
}

void SimNetwork::probe_close(SimConnection& c) {
    std::lock_guard<SimLock> hold(lock);
    // Marks the end only; bytes in `to_library` stay there for the library to read first.
    c.probe_done = true;
    changed.notify_all();
}

void SimNetwork::probe_reset(SimConnection& c) {
    std::lock_guard<SimLock> hold(lock);
    c.reset = true;
    c.to_library.clear();
    changed.notify_all();
}

// A negative window lifts the limit. Lowering it keeps the bytes already queued, but sends find no
// room until probe_read() has brought the queue below it.
void SimNetwork::probe_set_window(SimConnection& c, std::ptrdiff_t window) {
    std::lock_guard<SimLock> hold(lock);
    c.probe_window = window;
    changed.notify_all();
}

}  // namespace probelink::simulation
