// probelink-serve's USB service. Each connection has a thread of its own.
// A control connection takes the lease (or waits for it, or hears who holds
// it) and keeps it alive with keepalives both ways; the data connection of
// the holder makes the driver calls themselves, each exchange on that
// connection's thread as it comes, so that an exchange costs one network
// round trip and no hand-over between threads. Close_USB comes over the
// control connection, so it reaches the driver also while a read blocks in
// it, as the library's own Close_USB would.
#include "usb_service.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "links/usb.h"
#include "packet/command_table.h"
#include "platform/dynamic_library.h"
#include "platform/socket.h"
#include "remote_protocol.h"
#include "serve_time.h"
#include "usb_call_recording.h"

namespace probelink::serve {
namespace {

using wire::Frame;
using wire::FrameSocket;
using wire::Type;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t handshake_ms = 5000;      // from the accept to TAKE or ATTACH
constexpr std::int64_t keepalive_every_ms = 1000;
constexpr std::int64_t silent_limit_ms = 3000;   // a control connection heard nothing from for this long is gone
constexpr std::uint32_t longest_lease_wait_ms = 600000;
// How long the end of a lease waits for a call to leave the driver (a read
// that Close_USB ends): less than the library gives its receive thread at a
// disconnect, so that a read that goes on is left as the library leaves it.
constexpr std::int64_t driver_leave_ms = 200;
constexpr std::size_t kept_errors = 20;
constexpr std::int32_t failed = 1;               // what a driver call gives for a failure

// A connection's socket with the lock that its sends take: more than one
// thread sends on a control connection (its own keepalives, the lease that
// another connection's end hands it).
struct Peer {
    explicit Peer(SocketHandle s) : socket(s) {}
    FrameSocket socket;
    std::mutex send_lock;
    bool send(Type type, const wire::Bytes& body = {}) {
        std::lock_guard<std::mutex> lock(send_lock);
        return socket.send(type, body);
    }
};

struct Client {
    std::uint64_t id = 0;
    ClientText text;
    std::int32_t variant = 0;
    std::int64_t deadline = 0;  // steady ms: when a waiter stops waiting
    std::shared_ptr<Peer> control;
};

// A driver loaded for a lease. A call counts itself inside while it runs; a
// lease that ends with a call still inside leaves the driver loaded for good
// (the call still runs its code), and the next lease loads it afresh.
struct LoadedDriver {
    void* module = nullptr;
    IsUsbConnectedFn is_connected = nullptr;
    WriteUsbFn write = nullptr;
    ReadUsbFn read = nullptr;
    CloseUsbFn close = nullptr;
    int inside = 0;
};

std::size_t bucket_of(std::uint64_t us) {
    for (std::size_t i = 0; i + 1 < latency_buckets; ++i) {
        if (us < latency_bucket_us(i)) return i;
    }
    return latency_buckets - 1;
}

}  // namespace

struct UsbService::Impl {
    UsbServiceOptions options;
    SocketHandle listener = invalid_socket;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    std::int64_t started_ms = now_ms();

    struct Connection {
        std::shared_ptr<Peer> peer;
        std::thread thread;
        bool done = false;
        bool greeting = true;  // not yet past its greeting (TAKE or ATTACH)
        bool evicted = false;  // closed to make room for a newer one
        std::string who;
    };

    // Everything below is under `mutex`.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::list<Connection> connections;
    std::uint64_t next_id = 1;

    bool held = false;
    Client holder;
    wire::Nonce ticket{};
    std::uint64_t lease_number = 0;
    std::shared_ptr<Peer> data;  // the holder's data connection, once attached
    std::deque<Client> waiters;

    // The driver of the lease there is, or none.
    std::shared_ptr<LoadedDriver> driver;
    std::string driver_path;
    std::string driver_problem;
    int probe_reported = -1;

    std::uint64_t leases = 0, exchanges = 0, bytes_out = 0, bytes_in = 0, accepted = 0, refused = 0;
    std::map<int, CommandLatency> latency;  // by command code
    std::deque<std::string> errors;

    // Serialises the starts and ends of leases: the driver's load, its
    // IsUsbConnected, a Close_USB for a holder gone, its unload.
    std::mutex lease_change;
    std::mutex recording_lock;
    std::unique_ptr<capture::UsbCallRecording> recording;

    void log(const std::string& line) {
        if (options.log) options.log(line);
    }
    void error(const std::string& line) {
        log(line);
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back(time_text(now_ms()) + " " + line);
        while (errors.size() > kept_errors) errors.pop_front();
    }

    void accept_loop();
    // Joins the threads of the connections that have ended.
    void reap();
    // Under the lock: who holds the probe and how many wait, for BUSY.
    wire::Busy busy_locked() const {
        return {holder.text.since_ms, static_cast<std::uint32_t>(waiters.size()), held ? holder.text.address : "",
                held ? holder.text.name : ""};
    }
    void serve(std::shared_ptr<Peer> peer, std::string address);
    bool greet(Peer& peer, const std::string& address, Frame& first);
    void refuse(Peer& peer, const std::string& address, const std::string& why);
    void control(std::shared_ptr<Peer> peer, const std::string& address, const Frame& take, std::uint64_t id);
    void data_connection(std::shared_ptr<Peer> peer, const std::string& address, const Frame& attach);
    void grant_next();
    void end_lease(const std::string& why, bool call_close);
    std::int32_t load_and_ask(std::int32_t variant, std::string& why, std::uint8_t& exports);
    // Runs `call` on the entry point `entry` of the lease's driver, counted
    // inside it; `failed` without a driver or that entry point. With
    // `lease`, only while that lease lasts.
    template <typename Fn, typename Call>
    std::int32_t call_driver(Fn LoadedDriver::*entry, Call call, std::uint64_t lease = 0) {
        std::shared_ptr<LoadedDriver> d;
        Fn fn = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (driver == nullptr || (lease != 0 && lease != lease_number)) return failed;
            d = driver;
            fn = d.get()->*entry;
            if (fn == nullptr) return failed;
            ++d->inside;
        }
        const std::int32_t result = call(fn);
        std::lock_guard<std::mutex> lock(mutex);
        --d->inside;
        changed.notify_all();
        return result;
    }
};

UsbService::UsbService(UsbServiceOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

UsbService::~UsbService() { stop(); }

bool UsbService::start(std::string& error) {
    Impl& m = *impl_;
    std::uint32_t address = 0;
    if (!socket_layer_start() || !socket_resolve(m.options.listen_host, address)) {
        error = "cannot listen on " + m.options.listen_host + ": the address does not resolve";
        return false;
    }
    std::uint16_t port = m.options.listen_port;
    m.listener = socket_listen(address, port, 128);
    if (m.listener == invalid_socket) {
        error = "cannot listen on " + m.options.listen_host + ":" + std::to_string(m.options.listen_port) +
                ": the address or port is taken or not this machine's";
        return false;
    }
    m.port = port;
    if (!m.options.record.empty()) {
        // A file there already is kept and the recording goes beside it
        // (UsbCallRecording's rule), unless --overwrite lets it go.
        std::error_code ignored;
        if (m.options.overwrite) std::filesystem::remove(m.options.record, ignored);
        m.recording = std::make_unique<capture::UsbCallRecording>(
            m.options.record, "served by probelink-serve", [&m](const std::string& w) { m.error("recording: " + w); });
    }
    m.acceptor = std::thread([&m] { m.accept_loop(); });
    return true;
}

std::uint16_t UsbService::port() const { return impl_->port; }

void UsbService::stop() {
    Impl& m = *impl_;
    if (m.stopping.exchange(true)) return;
    if (m.acceptor.joinable()) m.acceptor.join();
    if (m.listener != invalid_socket) socket_close(m.listener);
    m.listener = invalid_socket;
    {
        std::lock_guard<std::mutex> change(m.lease_change);
        m.end_lease("the server stops", true);
    }
    std::list<Impl::Connection> all;
    {
        std::lock_guard<std::mutex> lock(m.mutex);
        for (Impl::Connection& c : m.connections) c.peer->socket.shutdown();
        all.swap(m.connections);
    }
    for (Impl::Connection& c : all) {
        if (c.thread.joinable()) c.thread.join();
    }
    std::lock_guard<std::mutex> lock(m.recording_lock);
    m.recording.reset();
}

ServeStatus UsbService::status() const {
    const Impl& m = *impl_;
    ServeStatus s;
    s.service = "usb";
    s.listen = m.options.listen_host + ":" + std::to_string(m.port);
    s.token_required = !m.options.token.empty();
    for (const Network& n : m.options.allow.networks()) s.allowed.push_back(network_text(n));
    std::lock_guard<std::mutex> lock(m.mutex);
    s.driver_path = m.driver_path;
    s.driver_problem = m.driver_problem;
    s.driver_loaded = m.driver != nullptr;
    s.probe_reported = m.probe_reported;
    s.held = m.held;
    if (m.held) s.holder = m.holder.text;
    for (const Client& w : m.waiters) s.waiters.push_back(w.text);
    s.leases = m.leases;
    s.exchanges = m.exchanges;
    s.bytes_out = m.bytes_out;
    s.bytes_in = m.bytes_in;
    s.connections = m.accepted;
    s.refused = m.refused;
    for (const auto& entry : m.latency) s.latency.push_back(entry.second);
    s.last_errors.assign(m.errors.begin(), m.errors.end());
    s.now_ms = now_ms();
    s.started_ms = m.started_ms;
    return s;
}

void UsbService::Impl::reap() {
    std::list<Connection> finished;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = connections.begin(); it != connections.end();) {
            if (it->done) {
                finished.push_back(std::move(*it));
                it = connections.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (Connection& c : finished) c.thread.join();
}

void UsbService::Impl::accept_loop() {
    while (!stopping) {
        reap();  // also while nobody comes
        if (socket_wait_readable(listener, 200) != 1) continue;
        const SocketHandle s = socket_accept(listener);
        if (s == invalid_socket) continue;
        std::uint32_t peer_address = 0;
        std::uint16_t peer_port = 0;
        const bool known = socket_peer(s, peer_address, peer_port);
        const std::string who = known ? address_text(peer_address) + ":" + std::to_string(peer_port) : "a peer";
        auto peer = std::make_shared<Peer>(s);
        bool full = false;
        std::string evicted_who;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++accepted;
            const auto live = std::count_if(connections.begin(), connections.end(),
                                            [](const Connection& c) { return !c.done; });
            full = live >= options.most_clients;
            if (full) {
                // Room for the newcomer: the oldest connection still in its
                // greeting goes (a crowd that connects and says nothing
                // churns among itself, and a client that greets at once gets
                // in). With none such, the newcomer is refused.
                for (Connection& c : connections) {
                    if (c.done || !c.greeting || c.evicted) continue;
                    c.evicted = true;
                    c.peer->socket.shutdown();
                    evicted_who = c.who;
                    full = false;
                    break;
                }
            }
        }
        if (!evicted_who.empty()) {
            error("closed " + evicted_who + " in its greeting: " + std::to_string(options.most_clients) +
                  " connections at once (--max-clients), and " + who + " came");
        }
        if (!known || !options.allow.allows(peer_address)) {
            refuse(*peer, who, "its address is not allowed (loopback, or a network given with --allow)");
            continue;
        }
        if (full) {
            refuse(*peer, who, "the server serves " + std::to_string(options.most_clients) +
                                   " connections already (--max-clients)");
            continue;
        }
        std::lock_guard<std::mutex> lock(mutex);
        connections.push_back(Connection{peer, {}, false, true, false, who});
        Connection& c = connections.back();
        c.thread = std::thread([this, peer, who] {
            serve(peer, who);
            peer->socket.shutdown();  // closed for the peer now; the socket itself goes when the thread is joined
            std::lock_guard<std::mutex> lock(mutex);
            for (Connection& each : connections) {
                if (each.peer == peer) each.done = true;
            }
        });
    }
}

void UsbService::Impl::refuse(Peer& peer, const std::string& address, const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++refused;
    }
    error("refused " + address + ": " + why);
    peer.send(Type::refused, wire::Refused{why}.encode());
}

// The greeting: HELLO, the client's AUTH checked (when a token is set),
// WELCOME; then the first request, in `first`. False when the connection is
// refused or gone (said and logged).
bool UsbService::Impl::greet(Peer& peer, const std::string& address, Frame& first) {
    const std::int64_t deadline = steady_ms() + handshake_ms;
    const wire::Nonce server_nonce = wire::random_nonce();
    wire::Hello hello;
    hello.auth = options.token.empty() ? 0 : 1;
    hello.nonce = server_nonce;
    if (!peer.send(Type::hello, hello.encode())) return false;
    auto next = [&](Frame& frame, const char* expected) {
        for (;;) {
            const std::int64_t left = deadline - steady_ms();
            if (left <= 0 || stopping) {
                refuse(peer, address, std::string("no ") + expected + " within " + std::to_string(handshake_ms) +
                                          " ms" + (peer.socket.partial() ? " (half a frame came)" : ""));
                return false;
            }
            const FrameSocket::Read r = peer.socket.read(frame, static_cast<std::int32_t>(left));
            if (r == FrameSocket::Read::frame) {
                if (frame.type == Type::keepalive) continue;
                return true;
            }
            if (r == FrameSocket::Read::closed) {
                log(address + " closed before " + expected);
                return false;
            }
            if (r == FrameSocket::Read::bad) {
                refuse(peer, address, peer.socket.problem());
                return false;
            }
        }
    };
    Frame auth;
    if (!next(auth, "AUTH")) return false;
    wire::Auth in;
    if (auth.type != Type::auth || !wire::Auth::decode(auth.body, in)) {
        refuse(peer, address, std::string("it sent ") + wire::type_name(auth.type) + " where AUTH was due");
        return false;
    }
    const wire::Nonce& client_nonce = in.nonce;
    const Digest& proof = in.proof;
    Digest answer{};
    if (!options.token.empty()) {
        if (!same_digest(proof, wire::client_proof(options.token, server_nonce, client_nonce))) {
            refuse(peer, address, "its answer to the challenge does not match the token");
            return false;
        }
        answer = wire::server_proof(options.token, server_nonce, client_nonce);
    }
    if (!peer.send(Type::welcome, wire::Welcome{answer}.encode())) return false;
    if (!next(first, "TAKE or ATTACH")) return false;
    if (first.type != Type::take && first.type != Type::attach) {
        refuse(peer, address, std::string("it sent ") + wire::type_name(first.type) + " where TAKE or ATTACH was due");
        return false;
    }
    return true;
}

void UsbService::Impl::serve(std::shared_ptr<Peer> peer, std::string address) {
    Frame first;
    if (!greet(*peer, address, first)) return;
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        id = next_id++;
        for (Connection& c : connections) {
            if (c.peer == peer) {
                if (c.evicted) return;
                c.greeting = false;
            }
        }
    }
    if (first.type == Type::take) {
        control(peer, address, first, id);
    } else {
        data_connection(peer, address, first);
    }
}

// The control connection: TAKE, the wait for the lease or the answer that
// it is held, then the lease kept alive until CLOSE or the holder is gone.
void UsbService::Impl::control(std::shared_ptr<Peer> peer, const std::string& address, const Frame& take,
                               std::uint64_t id) {
    wire::Take in;
    const bool well_formed = wire::Take::decode(take.body, in);
    Client me;
    me.id = id;
    me.variant = in.variant;
    const std::uint32_t wait_ms = std::min(in.wait_ms, longest_lease_wait_ms);
    me.text.name = in.name;
    me.text.address = address;
    me.text.since_ms = now_ms();
    me.control = peer;
    if (!well_formed) {
        refuse(*peer, address, "its TAKE is malformed");
        return;
    }
    me.deadline = steady_ms() + wait_ms;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if ((held || !waiters.empty()) && wait_ms == 0) {
            const wire::Busy busy = busy_locked();
            const std::string by = held ? holder.text.address + " (" + holder.text.name + ")" : "waiters before it";
            lock.unlock();
            log(address + " (" + me.text.name + ") asked for the probe: held by " + by);
            peer->send(Type::busy, busy.encode());
            return;
        }
        waiters.push_back(me);
        // Under the lock: the log has the asks in the order of the queue.
        log(address + " (" + me.text.name + ") asks for the probe" +
            (wait_ms > 0 ? ", waiting up to " + std::to_string(wait_ms) + " ms" : ""));
    }
    {
        std::lock_guard<std::mutex> change(lease_change);
        grant_next();
    }

    std::int64_t heard = steady_ms();
    std::int64_t said = heard;
    bool closed_by_client = false;
    std::string why;
    for (;;) {
        if (stopping) {
            why = "the server stops";
            break;
        }
        Frame frame;
        const FrameSocket::Read r = peer->socket.read(frame, -1);
        const std::int64_t now = steady_ms();
        if (r == FrameSocket::Read::closed) {
            why = "its connection closed";
            break;
        }
        if (r == FrameSocket::Read::bad) {
            why = "it sent a broken frame: " + peer->socket.problem();
            break;
        }
        if (r == FrameSocket::Read::frame) {
            heard = now;
            if (frame.type == Type::close) {
                closed_by_client = true;
                break;
            }
            if (frame.type != Type::keepalive) {
                why = std::string("it sent ") + wire::type_name(frame.type) + " on its control connection";
                break;
            }
        }
        if (now - heard >= silent_limit_ms) {
            why = "it was silent for " + std::to_string(silent_limit_ms) + " ms";
            break;
        }
        if (now - said >= keepalive_every_ms) {
            peer->send(Type::keepalive);
            said = now;
        }
        std::unique_lock<std::mutex> lock(mutex);
        const auto waiting = std::find_if(waiters.begin(), waiters.end(), [id](const Client& c) { return c.id == id; });
        if (waiting != waiters.end() && now >= waiting->deadline) {
            waiters.erase(waiting);
            const wire::Busy busy = busy_locked();
            lock.unlock();
            log(address + " (" + me.text.name + ") waited " + std::to_string(wait_ms) + " ms: the probe is still held");
            peer->send(Type::busy, busy.encode());
            return;
        }
    }

    bool holds = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        waiters.erase(std::remove_if(waiters.begin(), waiters.end(), [id](const Client& c) { return c.id == id; }),
                      waiters.end());
        holds = held && holder.id == id;
    }
    if (!holds) {
        if (!closed_by_client) log(address + " stopped waiting: " + why);
        return;
    }
    std::lock_guard<std::mutex> change(lease_change);
    {
        std::lock_guard<std::mutex> lock(mutex);
        holds = held && holder.id == id;  // a stop may have ended it meanwhile
    }
    if (!holds) return;
    if (closed_by_client) {
        const std::int32_t result = call_driver(&LoadedDriver::close, [](CloseUsbFn fn) { return fn(); });
        // Answered once the driver is unloaded: what the client does next
        // finds the lease over, as a local disconnect would.
        end_lease("Close_USB", false);
        peer->send(Type::closed, wire::Result{result}.encode());
    } else {
        error("the holder " + address + " (" + me.text.name + ") is gone: " + why + "; Close_USB called for it");
        end_lease(why, true);
    }
    grant_next();
}

// Under lease_change: gives the lease to the first waiter while it is free,
// and to the next one while a lease given at once ends again (the driver
// does not report the probe, or the waiter is gone).
void UsbService::Impl::grant_next() {
    for (;;) {
        Client next;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (held || waiters.empty() || stopping) return;
            next = waiters.front();
            waiters.pop_front();
            held = true;
            holder = next;
            holder.text.since_ms = now_ms();
            ticket = wire::random_nonce();
            ++lease_number;
            ++leases;
            data.reset();
        }
        std::string why;
        std::uint8_t exports = 0;
        const std::int32_t result = load_and_ask(next.variant, why, exports);
        wire::Nonce given{};
        {
            std::lock_guard<std::mutex> lock(mutex);
            given = ticket;
        }
        const bool sent = next.control->send(Type::lease, wire::Lease{result, exports, given, why}.encode());
        if (result != 0 && sent) {
            log("the probe goes to " + next.text.address + " (" + next.text.name + ")");
            std::lock_guard<std::mutex> lock(recording_lock);
            if (recording) recording->connected(next.variant);
            return;
        }
        end_lease(result == 0 ? "the driver does not report the probe" : "the client is gone", result != 0);
    }
}

// Under lease_change: loads the driver and asks IsUsbConnected. The exports
// it has as bits (1 Write_USB, 2 Read_USB, 4 Close_USB, 8 IsUsbConnected).
std::int32_t UsbService::Impl::load_and_ask(std::int32_t variant, std::string& why, std::uint8_t& exports) {
    bool loaded = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        loaded = driver != nullptr;
    }
    if (!loaded) {
        const UsbDriverSearch search = search_usb_driver(options.driver_folder);
        std::string problem;
        void* found = search.library;
        if (found != nullptr && library_symbol(found, "ProbelinkRemoteUsbReport") != nullptr) {
            library_unload(found);
            found = nullptr;
            problem = "the driver found (" + search.looks.back().path +
                      ") is probelink's remote driver library, which would call a server itself";
        } else if (found == nullptr) {
            problem = "no USB driver " + usb_driver_file() + " could be loaded:";
            for (const UsbDriverLook& look : search.looks) {
                problem += " " + look.place + " (" + look.path + "): " + look.failure + ";";
            }
            problem.pop_back();
        }
        std::unique_lock<std::mutex> lock(mutex);
        driver_problem = problem;
        if (found == nullptr) {
            lock.unlock();
            why = "the server: " + problem;
            error(why);
            return 0;
        }
        auto d = std::make_shared<LoadedDriver>();
        d->module = found;
        d->is_connected = reinterpret_cast<IsUsbConnectedFn>(library_symbol(found, "IsUsbConnected"));
        d->write = reinterpret_cast<WriteUsbFn>(library_symbol(found, "Write_USB"));
        d->read = reinterpret_cast<ReadUsbFn>(library_symbol(found, "Read_USB"));
        d->close = reinterpret_cast<CloseUsbFn>(library_symbol(found, "Close_USB"));
        driver = d;
        driver_path = search.looks.back().path;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        exports = static_cast<std::uint8_t>((driver->write ? 1 : 0) | (driver->read ? 2 : 0) |
                                            (driver->close ? 4 : 0) | (driver->is_connected ? 8 : 0));
    }
    if ((exports & 8) == 0) {
        why = "the server's driver has no IsUsbConnected";
        return 0;
    }
    const std::int32_t result =
        call_driver(&LoadedDriver::is_connected, [variant](IsUsbConnectedFn fn) { return fn(variant); });
    std::lock_guard<std::mutex> lock(mutex);
    probe_reported = result != 0 ? 1 : 0;
    if (result == 0) {
        why = "the server's driver does not report the probe (IsUsbConnected " + std::to_string(variant) + ")";
    }
    return result;
}

// Under lease_change: ends the lease there is (for a holder that is gone,
// with the Close_USB that its disconnect would have made), once no call is
// inside the driver, and unloads the driver.
void UsbService::Impl::end_lease(const std::string& why, bool call_close) {
    std::shared_ptr<Peer> data_peer;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!held) return;
        data_peer = data;
    }
    if (call_close) call_driver(&LoadedDriver::close, [](CloseUsbFn fn) { return fn(); });
    std::shared_ptr<LoadedDriver> left;
    bool stuck = false;
    {
        std::unique_lock<std::mutex> lock(mutex);
        held = false;
        data.reset();
        ++lease_number;  // the data connection's next call finds the lease gone
        left = driver;
        driver.reset();
        if (left != nullptr) {
            stuck = !changed.wait_for(lock, std::chrono::milliseconds(driver_leave_ms),
                                      [&left] { return left->inside == 0; });
        }
    }
    {
        std::lock_guard<std::mutex> lock(recording_lock);
        if (recording) recording->closed(why);
    }
    if (stuck) {
        // As the library does with a thread left in its driver: the call
        // goes on, the driver stays loaded for good, and the data connection
        // ends once the call has come back and been answered.
        error("a call is still inside the driver " + std::to_string(driver_leave_ms) +
              " ms after its lease ended: the driver stays loaded");
        return;
    }
    if (data_peer) data_peer->socket.shutdown();
    if (left != nullptr && left->module != nullptr) library_unload(left->module);
}

// The holder's data connection: each WRITE and READ made on the driver as it
// comes, on this thread.
void UsbService::Impl::data_connection(std::shared_ptr<Peer> peer, const std::string& address, const Frame& attach) {
    wire::Attach in;
    const bool well_formed = wire::Attach::decode(attach.body, in);
    const wire::Nonce& given = in.ticket;
    std::uint64_t mine = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (well_formed && held && data == nullptr && same_digest(given, ticket)) {
            data = peer;
            mine = lease_number;
        }
    }
    if (mine == 0) {
        refuse(*peer, address, "its ATTACH names no lease it may use");
        return;
    }
    if (!peer->send(Type::attached)) return;
    peer->socket.stay_awake(wire::server_data_awake_us);

    std::int32_t write_result = 0;
    int command = -1;
    SteadyClock::time_point began{};
    std::vector<std::uint8_t> buffer(wire::largest_read);
    for (;;) {
        Frame frame;
        const FrameSocket::Read r = peer->socket.read(frame, -1);
        if (r == FrameSocket::Read::closed || stopping) return;
        if (r == FrameSocket::Read::bad) {
            error("the holder's data connection " + address + " sent a broken frame: " + peer->socket.problem());
            return;
        }
        if (r == FrameSocket::Read::timeout) {
            std::lock_guard<std::mutex> lock(mutex);
            if (lease_number != mine) return;
            continue;
        }
        if (frame.type == Type::write) {
            began = SteadyClock::now();
            wire::Write w;
            const bool parsed = wire::Write::decode(frame.body, w);
            const std::uint8_t flags = w.flags;
            wire::Bytes& bytes = w.bytes;
            command = bytes.size() > 1 ? bytes[1] : -1;
            std::uint32_t written = 0;
            write_result = parsed ? call_driver(
                                        &LoadedDriver::write,
                                        [&](WriteUsbFn fn) {
                                            return fn(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &written);
                                        },
                                        mine)
                                  : failed;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (lease_number != mine) return;
                if (write_result == 0) bytes_out += std::min<std::size_t>(written, bytes.size());
            }
            if (write_result == 0) {
                std::lock_guard<std::mutex> lock(recording_lock);
                if (recording) recording->wrote(bytes.data(), std::min<std::size_t>(written, bytes.size()));
            } else {
                error("Write_USB of " + std::to_string(bytes.size()) + " bytes gave " + std::to_string(write_result));
            }
            if ((flags & 1) != 0 && !peer->send(Type::written, wire::Result{write_result}.encode())) return;
            continue;
        }
        if (frame.type != Type::read) {
            error("the holder's data connection " + address + " sent " + wire::type_name(frame.type));
            return;
        }
        wire::Read rd;
        if (!wire::Read::decode(frame.body, rd)) {
            error("the holder's data connection " + address + " sent a malformed READ");
            return;
        }
        const std::int32_t size = std::clamp<std::int32_t>(rd.size, 0, static_cast<std::int32_t>(wire::largest_read));
        std::int32_t read_result = failed;
        std::int32_t count = 0;
        if (write_result == 0) {
            read_result = call_driver(
                &LoadedDriver::read, [&](ReadUsbFn fn) { return fn(buffer.data(), size, &count); }, mine);
        }
        const std::size_t given_back = read_result == 0 && count > 0 ? std::min(count, size) : 0;
        const wire::Exchanged answer{
            write_result, read_result, count,
            wire::Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(given_back))};
        const std::int32_t wrote = write_result;
        write_result = 0;
        const auto us = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - began).count());
        bool lease_over = false;
        {
            // Counted before the answer goes: a status read once the
            // front-end has its reply counts it.
            std::lock_guard<std::mutex> lock(mutex);
            lease_over = lease_number != mine;  // a read that outlived its lease: answered, not counted
            if (!lease_over) {
                ++exchanges;
                bytes_in += given_back;
                CommandLatency& l = latency[command];
                if (l.counts.empty()) {
                    l.counts.assign(latency_buckets, 0);
                    const CommandInfo* info = command >= 0 ? find_command(static_cast<std::uint8_t>(command)) : nullptr;
                    char code[16];
                    std::snprintf(code, sizeof code, "0x%02X", command < 0 ? 0 : command);
                    l.command = info != nullptr && info->name != nullptr ? info->name : code;
                }
                ++l.exchanges;
                ++l.counts[bucket_of(us)];
            }
        }
        if (!peer->send(Type::exchanged, answer.encode())) return;
        if (given_back > 0) {
            std::lock_guard<std::mutex> lock(recording_lock);
            if (recording) recording->read(buffer.data(), given_back);
        }
        if (wrote == 0 && read_result != 0) {
            error("Read_USB of " + std::to_string(size) + " bytes gave " + std::to_string(read_result));
        }
        if (lease_over) return;
    }
}

}  // namespace probelink::serve
