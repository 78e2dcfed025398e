// The remote driver library: the probe maker's four USB exports, each made
// on another machine, where probelink-serve makes it on the real driver.
// Put where the library looks for its driver (under the driver's file name)
// or named by PROBELINK_USB_DRIVER.
//
// Where the server is, and the token, come from the settings file
// "probelink_remote_usb.ini" beside this library, section [server]:
//   address=HOST:PORT        (default 127.0.0.1:7700)
//   token_file=PATH          the shared token's file, when the server asks for one
//   wait_ms=N                how long a connect waits for a probe that is held (default 0: answer at once)
//   write_result=at_read     (default) a write goes out at once and its result comes with the read after
//                            it: one round trip an exchange. at_write: each write waits for its result,
//                            as a local driver's does, at a second round trip.
// and, over the file, from the environment: PROBELINK_REMOTE_USB_SERVER,
// PROBELINK_REMOTE_USB_TOKEN_FILE, PROBELINK_REMOTE_USB_WAIT_MS,
// PROBELINK_REMOTE_USB_WRITE_RESULT.
//
// IsUsbConnected takes the probe's lease on the server over a control
// connection, kept alive by a thread of this library until Close_USB gives
// it back; the exchanges go over a data connection of their own. Why a
// connect failed (the server not there, the token refused, the probe held,
// and by whom since when) goes to standard error and is kept for the
// front-end's report (ProbelinkRemoteUsbReport).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "address_filter.h"
#include "platform/dynamic_library.h"
#include "platform/module.h"
#include "platform/profile.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "remote_protocol.h"
#include "remote_system.h"
#include "serve_time.h"
#include "token_file.h"

namespace {

using namespace probelink;
using namespace probelink::serve;
using wire::Frame;
using wire::FrameSocket;
using wire::Type;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int32_t failed = 1;
constexpr std::int32_t connect_limit_ms = 3000;
constexpr std::int32_t answer_limit_ms = 5000;   // for each answer of the greeting, and for CLOSED
constexpr std::int64_t keepalive_every_ms = 1000;
constexpr std::int64_t silent_limit_ms = 3000;
constexpr char settings_file[] = "probelink_remote_usb.ini";

struct Settings {
    std::string server = "127.0.0.1:" + std::to_string(7700);
    std::string token_file;
    std::uint32_t wait_ms = 0;
    bool write_waits = false;
    std::string problem;  // a setting that does not parse
};

std::string setting(const char* variable, const char* key, const std::string& fallback, const std::string& file) {
    if (const auto v = environment_variable(variable); v && !v->empty()) return *v;
    return read_profile_string("server", key, fallback.c_str(), file, 1024);
}

Settings read_settings() {
    Settings s;
    const std::string file = folder_of(module_path()) + settings_file;
    s.server = setting("PROBELINK_REMOTE_USB_SERVER", "address", s.server, file);
    s.token_file = setting("PROBELINK_REMOTE_USB_TOKEN_FILE", "token_file", "", file);
    const std::string wait = setting("PROBELINK_REMOTE_USB_WAIT_MS", "wait_ms", "0", file);
    if (wait.empty() || wait.size() > 9 || wait.find_first_not_of("0123456789") != std::string::npos) {
        s.problem = "wait_ms \"" + wait + "\" is not a count of milliseconds";
    } else {
        s.wait_ms = static_cast<std::uint32_t>(std::stoul(wait));
    }
    const std::string result = setting("PROBELINK_REMOTE_USB_WRITE_RESULT", "write_result", "at_read", file);
    if (result == "at_write") {
        s.write_waits = true;
    } else if (result != "at_read") {
        s.problem = "write_result \"" + result + "\" is neither at_read nor at_write";
    }
    return s;
}

// A connection to the server, made within the connect limit.
std::shared_ptr<FrameSocket> connect_to(const std::string& host, std::uint16_t port, std::string& why) {
    std::uint32_t address = 0;
    if (!socket_layer_start() || !socket_resolve(host, address)) {
        why = "the server's address " + host + " does not resolve";
        return nullptr;
    }
    const SocketHandle s = socket_open();
    if (s == invalid_socket) {
        why = "no socket could be made";
        return nullptr;
    }
    socket_set_blocking(s, false);
    SocketError e = socket_connect(s, address, port);
    if (e == SocketError::would_block) {
        e = socket_wait_writable(s, connect_limit_ms) == 1 ? socket_pending_error(s) : SocketError::other;
    }
    if (e != SocketError::none) {
        socket_close(s);
        why = "probelink-serve does not answer at " + host + ":" + std::to_string(port) +
              " (not running there, or refused within " + std::to_string(connect_limit_ms) + " ms)";
        return nullptr;
    }
    return std::make_shared<FrameSocket>(s);
}

// The next frame that is not a keepalive, within `ms`; false with the reason.
bool answer(FrameSocket& s, Frame& frame, std::int32_t ms, std::string& why) {
    const std::int64_t deadline = steady_ms() + ms;
    for (;;) {
        const std::int64_t left = deadline - steady_ms();
        if (left <= 0) {
            why = "probelink-serve did not answer within " + std::to_string(ms) + " ms";
            return false;
        }
        const FrameSocket::Read r = s.read(frame, static_cast<std::int32_t>(left));
        if (r == FrameSocket::Read::frame && frame.type == Type::keepalive) continue;
        if (r == FrameSocket::Read::frame) {
            if (frame.type == Type::refused) {
                wire::Refused refused;
                wire::Refused::decode(frame.body, refused);  // a reason that does not parse is left out
                why = "probelink-serve refused this client: " + refused.why;
                return false;
            }
            return true;
        }
        if (r == FrameSocket::Read::closed) {
            why = "probelink-serve closed the connection";
            return false;
        }
        if (r == FrameSocket::Read::bad) {
            why = "probelink-serve sent a broken frame: " + s.problem();
            return false;
        }
    }
}

// HELLO, AUTH, WELCOME: the server proves the token to this side as this
// side proves it to the server.
bool greet(FrameSocket& s, const std::string& token_file, std::string& why) {
    Frame hello;
    if (!answer(s, hello, answer_limit_ms, why)) return false;
    wire::Hello in;
    if (hello.type != Type::hello || !wire::Hello::decode(hello.body, in) ||
        std::memcmp(in.magic.data(), wire::magic, 4) != 0) {
        why = "the server is not probelink-serve (its greeting is not one)";
        return false;
    }
    const std::uint8_t version = in.version;
    const std::uint8_t auth = in.auth;
    const wire::Nonce& server_nonce = in.nonce;
    if (version != wire::protocol_version) {
        why = "probelink-serve speaks version " + std::to_string(version) + " of the remote protocol, this library " +
              std::to_string(wire::protocol_version);
        return false;
    }
    std::string token;
    if (auth != 0) {
        if (token_file.empty()) {
            why = "probelink-serve asks for the shared token, and none is set (token_file in " +
                  std::string(settings_file) + ", or PROBELINK_REMOTE_USB_TOKEN_FILE)";
            return false;
        }
        if (!read_token_file(token_file, token) || token.empty()) {
            why = "the token file " + token_file + " cannot be read, or holds no token";
            return false;
        }
    }
    const wire::Nonce client_nonce = wire::random_nonce();
    const Digest proof = auth != 0 ? wire::client_proof(token, server_nonce, client_nonce) : Digest{};
    if (!s.send(Type::auth, wire::Auth{client_nonce, proof}.encode())) {
        why = "probelink-serve closed the connection";
        return false;
    }
    Frame welcome;
    if (!answer(s, welcome, answer_limit_ms, why)) return false;
    wire::Welcome w;
    if (welcome.type != Type::welcome || !wire::Welcome::decode(welcome.body, w)) {
        why = "probelink-serve answered the greeting with " + std::string(wire::type_name(welcome.type));
        return false;
    }
    if (auth != 0 && !same_digest(w.proof, wire::server_proof(token, server_nonce, client_nonce))) {
        why = "the server does not know the token: it is not the probelink-serve this library was set up for";
        return false;
    }
    return true;
}

// One lease: its two connections and the keepalive thread of the control
// connection. A Read_USB that is still waiting when Close_USB comes keeps
// the data connection until the server answers it (a read that goes on in
// the server's driver), as a local driver's read goes on after Close_USB.
struct Session {
    std::shared_ptr<FrameSocket> control;
    std::shared_ptr<FrameSocket> data;
    std::mutex control_send;  // the keepalive thread and Close_USB both send on it
    std::uint8_t exports = 0;
    bool write_waits = false;
    std::thread keeper;
    void* held_library = nullptr;  // held while the keeper runs
    std::atomic<bool> stop{false};
    std::atomic<bool> dead{false};     // the server is gone: every call fails
    std::atomic<bool> dropped{false};  // Close_USB, or a new connect, has given it up
    std::atomic<int> in_data{0};       // calls on the data connection now
    // A write that goes out with the read after it, in one send (the
    // receive thread's alone, but for Close_USB, which sends what is left).
    std::mutex pending_lock;
    wire::Bytes pending_write;
    bool closed_answered = false;      // under Remote::lock
    std::int32_t closed_result = failed;
};

// How long a read left waiting by Close_USB waits for its answer at most.
constexpr std::int64_t left_read_limit_ms = 60000;

struct Remote {
    std::mutex lock;  // the fields below, and each session's closed_*
    std::condition_variable changed;
    // What it last said, in place (nothing on the heap: the object is never
    // destroyed, and outlives an unload of the library only where a call
    // is still inside it).
    char report[1024] = {};
    void set_report(const std::string& text) {
        const std::size_t n = std::min(text.size(), sizeof report - 1);
        std::memcpy(report, text.data(), n);
        report[n] = '\0';
    }
    std::shared_ptr<Session> session;

    void say(const std::string& text) {
        std::fprintf(stderr, "probelink remote USB: %s\n", text.c_str());
        std::lock_guard<std::mutex> l(lock);
        set_report(text);
    }

    // The keepalive thread: the control connection's only reader while the
    // lease is held.
    void keep(Session* s) {
        std::int64_t heard = steady_ms();
        std::int64_t said = heard;
        std::string why;
        while (!s->stop) {
            Frame frame;
            const FrameSocket::Read r = s->control->read(frame, -1);
            const std::int64_t now = steady_ms();
            if (r == FrameSocket::Read::frame) {
                heard = now;
                if (frame.type == Type::closed) {
                    wire::Result in;
                    const bool well_formed = wire::Result::decode(frame.body, in);
                    std::lock_guard<std::mutex> l(lock);
                    s->closed_result = well_formed ? in.result : failed;
                    s->closed_answered = true;
                    changed.notify_all();
                    return;
                }
                if (frame.type == Type::keepalive) continue;
                why = std::string("probelink-serve sent ") + wire::type_name(frame.type) + " on the control connection";
            } else if (r == FrameSocket::Read::closed) {
                why = "probelink-serve closed the control connection";
            } else if (r == FrameSocket::Read::bad) {
                why = "probelink-serve sent a broken frame: " + s->control->problem();
            } else if (now - heard >= silent_limit_ms) {
                why = "probelink-serve was silent for " + std::to_string(silent_limit_ms) + " ms";
            }
            if (s->stop) return;
            if (!why.empty()) break;
            if (now - said >= keepalive_every_ms) {
                std::lock_guard<std::mutex> l(s->control_send);
                s->control->send(Type::keepalive);
                said = now;
            }
        }
        if (s->stop) return;
        s->dead = true;
        s->data->shutdown();  // a read waiting on it ends
        say("the link to the probe is lost: " + why);
        // Joined by the disconnect, as when the lease is given back: until
        // then it waits, so that no thread of this library is left ended
        // and never joined by a front-end that leaves without one.
        std::unique_lock<std::mutex> l(lock);
        changed.notify_all();
        changed.wait(l, [s] { return s->stop.load(); });
    }

    // Gives up the session there is, without a word to the server (which
    // then ends the lease itself, or has ended it at CLOSE).
    void drop() {
        std::shared_ptr<Session> s;
        {
            std::lock_guard<std::mutex> l(lock);
            s = std::move(session);
        }
        if (!s) return;
        s->dropped = true;
        {
            std::lock_guard<std::mutex> l(lock);
            s->stop = true;
            changed.notify_all();
        }
        s->control->shutdown();
        if (s->in_data == 0) s->data->shutdown();
        if (s->keeper.joinable()) s->keeper.join();
        release_this_library(s->held_library);
    }
};

// Never destroyed, and not on the heap: a front-end that leaves with its
// link open leaves this library's threads using it while the process ends.
Remote& remote() {
    alignas(Remote) static unsigned char storage[sizeof(Remote)];
    static Remote* const r = new (storage) Remote;
    return *r;
}

std::int32_t take_lease(Remote& r, std::int32_t variant) {
    const Settings settings = read_settings();
    std::string host = "127.0.0.1";
    std::uint16_t port = 7700;
    std::string why;
    if (!settings.problem.empty()) {
        r.say("the settings: " + settings.problem);
        return 0;
    }
    if (!parse_listen(settings.server, host, port, why)) {
        r.say("the server's address: " + why);
        return 0;
    }
    const std::string where = host + ":" + std::to_string(port);
    std::shared_ptr<FrameSocket> control = connect_to(host, port, why);
    if (!control || !greet(*control, settings.token_file, why)) {
        r.say(why);
        return 0;
    }
    if (!control->send(Type::take, wire::Take{variant, settings.wait_ms, client_name()}.encode())) {
        r.say("probelink-serve at " + where + " closed the connection");
        return 0;
    }
    // The answer, within the wait the settings allow, keeping the wait alive.
    Frame frame;
    const std::int64_t deadline = steady_ms() + settings.wait_ms + answer_limit_ms;
    std::int64_t said = steady_ms();
    for (;;) {
        const std::int64_t now = steady_ms();
        if (now >= deadline) {
            r.say("probelink-serve at " + where + " did not answer the request for the probe");
            return 0;
        }
        if (now - said >= keepalive_every_ms) {
            control->send(Type::keepalive);
            said = now;
        }
        const FrameSocket::Read got = control->read(frame, -1);
        if (got == FrameSocket::Read::timeout) continue;
        if (got != FrameSocket::Read::frame) {
            r.say("probelink-serve at " + where + " closed the connection");
            return 0;
        }
        if (frame.type != Type::keepalive) break;
    }
    wire::Busy busy;
    if (frame.type == Type::busy && wire::Busy::decode(frame.body, busy)) {
        const std::int64_t since = busy.since_ms;
        const std::uint32_t waiting = busy.waiting;
        const std::string& address = busy.address;
        const std::string& name = busy.name;
        const std::int64_t held_s = (now_ms() - since) / 1000;
        r.say("the probe at " + where + " is held by " + (address.empty() ? "another client" : address) +
              (name.empty() ? "" : " (" + name + ")") + " since " + time_text(since) + " (" + std::to_string(held_s) +
              " s); " + std::to_string(waiting) + " more waiting" +
              (settings.wait_ms > 0 ? "; waited " + std::to_string(settings.wait_ms) + " ms" : ""));
        return 0;
    }
    if (frame.type == Type::refused) {
        wire::Refused refused;
        wire::Refused::decode(frame.body, refused);  // a reason that does not parse is left out
        r.say("probelink-serve at " + where + " refused this client: " + refused.why);
        return 0;
    }
    wire::Lease lease;
    const bool well_formed = frame.type == Type::lease && wire::Lease::decode(frame.body, lease);
    const std::int32_t result = lease.result;
    const std::uint8_t exports = lease.exports;
    const wire::Nonce& ticket = lease.ticket;
    const std::string& reason = lease.why;
    if (!well_formed) {
        r.say("probelink-serve at " + where + " answered the request for the probe with " +
              wire::type_name(frame.type));
        return 0;
    }
    if (result == 0) {
        r.say(reason.empty() ? "the server's driver does not report the probe" : reason);
        return 0;
    }
    std::shared_ptr<FrameSocket> data = connect_to(host, port, why);
    Frame attached;
    if (!data || !greet(*data, settings.token_file, why) || !data->send(Type::attach, wire::Attach{ticket}.encode()) ||
        !answer(*data, attached, answer_limit_ms, why) || attached.type != Type::attached) {
        r.say("the data connection to " + where + ": " + (why.empty() ? "not taken" : why));
        return 0;
    }
    data->stay_awake(wire::client_data_awake_us);
    auto session = std::make_shared<Session>();
    session->control = control;
    session->data = data;
    session->exports = exports;
    session->write_waits = settings.write_waits;
    session->held_library = hold_this_library();
    Session* raw = session.get();
    session->keeper = std::thread([&r, raw] { r.keep(raw); });
    std::lock_guard<std::mutex> l(r.lock);
    r.session = session;
    r.set_report("the probe at " + where + " is held by this client");
    return result;
}

// The session, while it may be used for a call of `export_bit`, or null.
std::shared_ptr<Session> session_for(std::uint8_t export_bit) {
    Remote& r = remote();
    std::lock_guard<std::mutex> l(r.lock);
    const std::shared_ptr<Session>& s = r.session;
    if (!s || s->dead || (s->exports & export_bit) == 0) return nullptr;
    return s;
}

// Counts a call on the data connection for as long as it lasts.
struct InData {
    explicit InData(Session& s) : s_(s) { ++s_.in_data; }
    ~InData() { --s_.in_data; }
    Session& s_;
};

// The next frame on the data connection; false when it has ended, the
// server is found gone, or a read left by Close_USB has waited its limit.
bool data_answer(Session& s, Frame& frame) {
    const std::int64_t start = steady_ms();
    for (;;) {
        const FrameSocket::Read got = s.data->read(frame, -1);
        if (got == FrameSocket::Read::frame) return true;
        if (got != FrameSocket::Read::timeout || s.dead) return false;
        if (s.dropped && steady_ms() - start >= left_read_limit_ms) return false;
    }
}

}  // namespace

PROBELINK_DRIVER_EXPORT std::int32_t PROBELINK_DRIVER_CALL IsUsbConnected(std::int32_t variant) {
    Remote& r = remote();
    r.drop();  // a lease still held from a connect without Close_USB
    return take_lease(r, variant);
}

PROBELINK_DRIVER_EXPORT std::int32_t PROBELINK_DRIVER_CALL Write_USB(std::uint8_t* bytes, std::uint32_t count, std::uint32_t* written) {
    const std::shared_ptr<Session> s = session_for(1);
    if (!s || bytes == nullptr || count > wire::largest_body - 8) return failed;
    InData in_data(*s);
    // Without a Read_USB on the server, no read brings the write's result:
    // the write waits for it.
    const bool waits = s->write_waits || (s->exports & 2) == 0;
    const wire::Write w{static_cast<std::uint8_t>(waits ? 1 : 0), wire::Bytes(bytes, bytes + count)};
    wire::Bytes frame_bytes = wire::frame_bytes(Type::write, w.encode());
    {
        // Kept to go with the read that follows (one send, and one receive
        // on the server, an exchange), unless its result is waited for; one
        // kept already goes first.
        std::lock_guard<std::mutex> l(s->pending_lock);
        if (!s->pending_write.empty() && !s->data->send_bytes(s->pending_write)) return failed;
        s->pending_write.clear();
        if (!waits) {
            s->pending_write = std::move(frame_bytes);
        } else if (!s->data->send_bytes(frame_bytes)) {
            return failed;
        }
    }
    std::int32_t result = 0;
    if (waits) {
        Frame frame;
        if (!data_answer(*s, frame) || frame.type != Type::written) return failed;
        wire::Result in;
        if (!wire::Result::decode(frame.body, in)) return failed;
        result = in.result;
    }
    if (written != nullptr) *written = result == 0 ? count : 0;
    return result;
}

PROBELINK_DRIVER_EXPORT std::int32_t PROBELINK_DRIVER_CALL Read_USB(std::uint8_t* buffer, std::int32_t size, std::int32_t* count) {
    const std::shared_ptr<Session> s = session_for(2);
    if (!s || buffer == nullptr || count == nullptr) return failed;
    InData in_data(*s);
    {
        std::lock_guard<std::mutex> l(s->pending_lock);
        wire::Bytes out = std::move(s->pending_write);
        s->pending_write.clear();
        const wire::Bytes read = wire::frame_bytes(Type::read, wire::Read{size}.encode());
        out.insert(out.end(), read.begin(), read.end());
        if (!s->data->send_bytes(out)) return failed;
    }
    Frame frame;
    if (!data_answer(*s, frame) || frame.type != Type::exchanged) return failed;
    wire::Exchanged in;
    if (!wire::Exchanged::decode(frame.body, in)) return failed;
    // Never more than asked for, whatever the server says.
    const std::int32_t got = wire::copy_read(in, buffer, size);
    if (in.write_result != 0) return failed;  // the write before this read failed on the server
    *count = got;
    return in.read_result;
}

PROBELINK_DRIVER_EXPORT std::int32_t PROBELINK_DRIVER_CALL Close_USB() {
    Remote& r = remote();
    std::shared_ptr<Session> s;
    {
        std::lock_guard<std::mutex> l(r.lock);
        s = r.session;
    }
    std::int32_t result = failed;
    // CLOSE goes also when the server's driver has no Close_USB: the lease
    // is given back all the same.
    if (s && !s->dead) {
        {
            // A write whose read never came (the receive thread stopped
            // between them) still goes to the driver, as a local write would.
            std::lock_guard<std::mutex> l(s->pending_lock);
            if (!s->pending_write.empty()) s->data->send_bytes(s->pending_write);
            s->pending_write.clear();
        }
        bool sent = false;
        {
            std::lock_guard<std::mutex> l(s->control_send);
            sent = s->control->send(Type::close);
        }
        std::unique_lock<std::mutex> l(r.lock);
        if (sent && r.changed.wait_for(l, std::chrono::milliseconds(answer_limit_ms),
                                       [&s] { return s->closed_answered || s->dead; }) &&
            s->closed_answered) {
            result = s->closed_result;
        }
    }
    r.drop();
    return result;
}

// For the front-end's report of a connect that failed: what this library
// last said (who holds the probe and since when, or why the server could not
// be used). Valid until the next call.
PROBELINK_DRIVER_EXPORT const char* PROBELINK_DRIVER_CALL ProbelinkRemoteUsbReport() {
    Remote& r = remote();
    static char copy[sizeof r.report];
    std::lock_guard<std::mutex> l(r.lock);
    std::memcpy(copy, r.report, sizeof copy);
    return copy;
}
