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
#ifdef _WIN32
#define DRIVER_EXPORT extern "C"  // exported undecorated through the .def file
#else
#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))
#endif
#define DRIVER_CALL PROBELINK_DRIVER_CALL

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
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

std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now().time_since_epoch()).count();
}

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

// The token, from its file's first line without the blanks around it.
bool read_token(const std::string& path, std::string& token) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::getline(in, token);
    const std::size_t first = token.find_first_not_of(" \t\r\n");
    const std::size_t last = token.find_last_not_of(" \t\r\n");
    token = first == std::string::npos ? "" : token.substr(first, last - first + 1);
    return !token.empty();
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
                wire::BodyReader in(frame.body);
                why = "probelink-serve refused this client: " + in.text();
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
    wire::BodyReader in(hello.body);
    char magic[4] = {};
    in.raw(reinterpret_cast<std::uint8_t*>(magic), 4);
    const std::uint8_t version = in.u8();
    const std::uint8_t auth = in.u8();
    wire::Nonce server_nonce{};
    in.raw(server_nonce.data(), server_nonce.size());
    if (hello.type != Type::hello || !in.done() || std::memcmp(magic, wire::magic, 4) != 0) {
        why = "the server is not probelink-serve (its greeting is not one)";
        return false;
    }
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
        if (!read_token(token_file, token)) {
            why = "the token file " + token_file + " cannot be read, or holds no token";
            return false;
        }
    }
    const wire::Nonce client_nonce = wire::random_nonce();
    const Digest proof = auth != 0 ? wire::client_proof(token, server_nonce, client_nonce) : Digest{};
    if (!s.send(Type::auth, wire::BodyWriter()
                                .raw(client_nonce.data(), client_nonce.size())
                                .raw(proof.data(), proof.size())
                                .bytes())) {
        why = "probelink-serve closed the connection";
        return false;
    }
    Frame welcome;
    if (!answer(s, welcome, answer_limit_ms, why)) return false;
    wire::BodyReader w(welcome.body);
    Digest server{};
    w.raw(server.data(), server.size());
    if (welcome.type != Type::welcome || !w.done()) {
        why = "probelink-serve answered the greeting with " + std::string(wire::type_name(welcome.type));
        return false;
    }
    if (auth != 0 && !same_digest(server, wire::server_proof(token, server_nonce, client_nonce))) {
        why = "the server does not know the token: it is not the probelink-serve this library was set up for";
        return false;
    }
    return true;
}

struct Remote {
    std::mutex lock;  // the fields below
    std::condition_variable changed;
    std::string report;
    std::shared_ptr<FrameSocket> control;
    std::shared_ptr<FrameSocket> data;
    std::mutex control_send;  // the keepalive thread and Close_USB both send on the control connection
    std::uint8_t exports = 0;
    bool write_waits = false;
    std::string server;
    std::thread keeper;
    bool keeper_stop = false;
    bool dead = false;  // the control connection is gone: every call fails
    bool closed_answered = false;
    std::int32_t closed_result = failed;

    void say(const std::string& text) {
        std::fprintf(stderr, "probelink remote USB: %s\n", text.c_str());
        std::lock_guard<std::mutex> l(lock);
        report = text;
    }

    // The keepalive thread: the control connection's only reader while the
    // lease is held.
    void keep(std::shared_ptr<FrameSocket> c) {
        std::int64_t heard = steady_ms();
        std::int64_t said = heard;
        std::string why;
        for (;;) {
            {
                std::lock_guard<std::mutex> l(lock);
                if (keeper_stop) return;
            }
            Frame frame;
            const FrameSocket::Read r = c->read(frame, -1);
            const std::int64_t now = steady_ms();
            if (r == FrameSocket::Read::frame) {
                heard = now;
                if (frame.type == Type::closed) {
                    wire::BodyReader in(frame.body);
                    std::lock_guard<std::mutex> l(lock);
                    closed_result = in.i32();
                    closed_answered = true;
                    changed.notify_all();
                    return;
                }
                if (frame.type == Type::keepalive) continue;
                why = std::string("probelink-serve sent ") + wire::type_name(frame.type) + " on the control connection";
            } else if (r == FrameSocket::Read::closed) {
                why = "probelink-serve closed the control connection";
            } else if (r == FrameSocket::Read::bad) {
                why = "probelink-serve sent a broken frame: " + c->problem();
            } else if (now - heard >= silent_limit_ms) {
                why = "probelink-serve was silent for " + std::to_string(silent_limit_ms) + " ms";
            }
            if (!why.empty()) break;
            if (now - said >= keepalive_every_ms) {
                std::lock_guard<std::mutex> l(control_send);
                c->send(Type::keepalive);
                said = now;
            }
        }
        std::shared_ptr<FrameSocket> d;
        {
            std::lock_guard<std::mutex> l(lock);
            dead = true;
            d = data;
            changed.notify_all();
        }
        if (d) d->shutdown();  // a read waiting on it ends
        say("the link to the probe is lost: " + why);
    }

    // Drops the connections and the keepalive thread, without a word to the
    // server (which then ends the lease itself).
    void drop() {
        std::thread t;
        std::shared_ptr<FrameSocket> c, d;
        {
            std::lock_guard<std::mutex> l(lock);
            keeper_stop = true;
            t = std::move(keeper);
            c = std::move(control);
            d = std::move(data);
            dead = true;
        }
        if (c) c->shutdown();
        if (d) d->shutdown();
        if (t.joinable()) t.join();
    }
};

// Never destroyed: the library may be unloaded and a call still come back.
Remote& remote() {
    static Remote* r = new Remote;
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
    wire::BodyWriter take;
    take.i32(variant).u32(settings.wait_ms).text(client_name());
    if (!control->send(Type::take, take.bytes())) {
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
    wire::BodyReader in(frame.body);
    if (frame.type == Type::busy) {
        const std::int64_t since = in.i64();
        const std::uint32_t waiting = in.u32();
        const std::string address = in.text();
        const std::string name = in.text();
        const std::int64_t held_s = (now_ms() - since) / 1000;
        r.say("the probe at " + where + " is held by " + (address.empty() ? "another client" : address) +
              (name.empty() ? "" : " (" + name + ")") + " since " + time_text(since) + " (" + std::to_string(held_s) +
              " s); " + std::to_string(waiting) + " more waiting" +
              (settings.wait_ms > 0 ? "; waited " + std::to_string(settings.wait_ms) + " ms" : ""));
        return 0;
    }
    if (frame.type == Type::refused) {
        r.say("probelink-serve at " + where + " refused this client: " + in.text());
        return 0;
    }
    const std::int32_t result = in.i32();
    const std::uint8_t exports = in.u8();
    wire::Nonce ticket{};
    in.raw(ticket.data(), ticket.size());
    const std::string reason = in.text();
    if (frame.type != Type::lease || !in.done()) {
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
    if (!data || !greet(*data, settings.token_file, why) ||
        !data->send(Type::attach, wire::BodyWriter().raw(ticket.data(), ticket.size()).bytes()) ||
        !answer(*data, attached, answer_limit_ms, why) || attached.type != Type::attached) {
        r.say("the data connection to " + where + ": " + (why.empty() ? "not taken" : why));
        return 0;
    }
    pin_this_library();
    {
        std::lock_guard<std::mutex> l(r.lock);
        r.control = control;
        r.data = data;
        r.exports = exports;
        r.write_waits = settings.write_waits;
        r.server = where;
        r.dead = false;
        r.keeper_stop = false;
        r.closed_answered = false;
        r.report = "the probe at " + where + " is held by this client";
        r.keeper = std::thread([&r, control] { r.keep(control); });
    }
    return result;
}

// The data connection and the exports the server's driver has, or null.
std::shared_ptr<FrameSocket> data_for(std::uint8_t export_bit) {
    Remote& r = remote();
    std::lock_guard<std::mutex> l(r.lock);
    if (r.dead || (r.exports & export_bit) == 0) return nullptr;
    return r.data;
}

// The next frame on the data connection; false when it has ended or the
// control connection found the server gone.
bool data_answer(FrameSocket& d, Frame& frame) {
    for (;;) {
        const FrameSocket::Read got = d.read(frame, -1);
        if (got == FrameSocket::Read::frame) return true;
        if (got != FrameSocket::Read::timeout) return false;
        Remote& r = remote();
        std::lock_guard<std::mutex> l(r.lock);
        if (r.dead) return false;
    }
}

}  // namespace

DRIVER_EXPORT std::int32_t DRIVER_CALL IsUsbConnected(std::int32_t variant) {
    Remote& r = remote();
    r.drop();  // a lease still held from a connect without Close_USB
    return take_lease(r, variant);
}

DRIVER_EXPORT std::int32_t DRIVER_CALL Write_USB(std::uint8_t* bytes, std::uint32_t count, std::uint32_t* written) {
    const std::shared_ptr<FrameSocket> d = data_for(1);
    if (!d || bytes == nullptr || count > wire::largest_body - 8) return failed;
    bool waits = false;
    {
        Remote& r = remote();
        std::lock_guard<std::mutex> l(r.lock);
        waits = r.write_waits;
    }
    wire::BodyWriter w;
    w.u8(waits ? 1 : 0).raw(bytes, count);
    if (!d->send(Type::write, w.bytes())) return failed;
    std::int32_t result = 0;
    if (waits) {
        Frame frame;
        if (!data_answer(*d, frame) || frame.type != Type::written) return failed;
        wire::BodyReader in(frame.body);
        result = in.i32();
        if (!in.done()) return failed;
    }
    if (written != nullptr) *written = result == 0 ? count : 0;
    return result;
}

DRIVER_EXPORT std::int32_t DRIVER_CALL Read_USB(std::uint8_t* buffer, std::int32_t size, std::int32_t* count) {
    const std::shared_ptr<FrameSocket> d = data_for(2);
    if (!d || buffer == nullptr || count == nullptr) return failed;
    if (!d->send(Type::read, wire::BodyWriter().i32(size).bytes())) return failed;
    Frame frame;
    if (!data_answer(*d, frame) || frame.type != Type::exchanged) return failed;
    wire::BodyReader in(frame.body);
    const std::int32_t write_result = in.i32();
    const std::int32_t read_result = in.i32();
    const std::int32_t got = in.i32();
    const wire::Bytes bytes = in.rest();
    if (!in.ok()) return failed;
    // Never more than asked for, whatever the server says.
    const std::size_t room = size > 0 ? static_cast<std::size_t>(size) : 0;
    const std::size_t n = std::min(bytes.size(), room);
    if (n > 0) std::memcpy(buffer, bytes.data(), n);
    if (write_result != 0) return failed;  // the write before this read failed on the server
    *count = got > 0 ? static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(got), n)) : got;
    return read_result;
}

DRIVER_EXPORT std::int32_t DRIVER_CALL Close_USB() {
    Remote& r = remote();
    std::shared_ptr<FrameSocket> c;
    {
        std::lock_guard<std::mutex> l(r.lock);
        // Sent also when the server's driver has no Close_USB: the lease
        // is given back all the same.
        if (!r.dead) c = r.control;
    }
    std::int32_t result = failed;
    if (c) {
        bool sent = false;
        {
            std::lock_guard<std::mutex> l(r.control_send);
            sent = c->send(Type::close);
        }
        std::unique_lock<std::mutex> l(r.lock);
        if (sent && r.changed.wait_for(l, std::chrono::milliseconds(answer_limit_ms),
                                       [&r] { return r.closed_answered || r.dead; }) &&
            r.closed_answered) {
            result = r.closed_result;
        }
    }
    r.drop();
    return result;
}

// For the front-end's report of a connect that failed: what this library
// last said (who holds the probe and since when, or why the server could not
// be used). Valid until the next call.
DRIVER_EXPORT const char* DRIVER_CALL ProbelinkRemoteUsbReport() {
    Remote& r = remote();
    static thread_local std::string copy;
    std::lock_guard<std::mutex> l(r.lock);
    copy = r.report;
    return copy.c_str();
}
