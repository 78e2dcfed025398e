/*
 * Plays a probe at the far end of a TCP or serial line: it cuts incoming bytes into requests and
 * answers with synthetic replies, plainly or with seeded faults. listen_tcp() and open_serial()
 * each start a thread that appends what it reads to a buffer and hands that to take(). take()
 * consumes whole requests and passes them to reply() or chaos_answer(), which write through the
 * Line; a false from it means that the socket is already closed. Counters, kept requests and chaos
 * records are shared with callers under mutex_, and stop_ ends the serving loops.
 */
#include "virtual_probe.h"

#include <algorithm>
#include <cstdio>

#include "entry/exchange_rules.h"
#include "packet/command_table.h"
#include "packet/packet.h"
#include "serial_line.h"
#include "state/link_state.h"

namespace probelink::sim {
namespace {

constexpr char service_line[] = "/home/drovant\n";
// sizeof counts the terminating zero, which is not sent: 15 - 1 = 14 bytes on the wire.
constexpr std::size_t service_line_length = sizeof service_line - 1;
constexpr std::uint8_t close_byte = 0x01;
constexpr std::uint8_t escape_byte = 0x1B;
// The longest an idle serving thread stays in one wait before it looks at stop_ again, and so
// about how long stop() waits for it.
constexpr int poll_ms = 20;

std::string hex(std::uint8_t b) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%02X", b);
    return s;
}

// Waits until `t` closely: a sleep is late by up to a timer's slack (50 us
// on Linux, a millisecond or more on Windows), far more than a byte's time
// at a real rate, so the last stretch is waited awake.
void wait_until(std::chrono::steady_clock::time_point t) {
    using namespace std::chrono;
    for (auto now = steady_clock::now(); now < t; now = steady_clock::now()) {
        // The 3 ms margin leaves room for a 1 ms sleep that wakes late.
        if (t - now > milliseconds(3)) {
            std::this_thread::sleep_for(milliseconds(1));
        } else {
            std::this_thread::yield();
        }
    }
}

}  // namespace

// serve_tcp() makes a new Line for each connection, so replied and owed start afresh there;
// serve_serial() keeps one for its whole run.
struct VirtualProbe::Line {
    bool serial = false;
    SocketHandle socket = invalid_socket;
    int fd = -1;
    int replied = 0;
    // Chaos: a reply held back for the next request, and the end of a
    // stretch in which the probe is gone (serial).
    Bytes owed;
    std::chrono::steady_clock::time_point gone_until{};
    std::chrono::nanoseconds byte_time{0};       // serial pacing, 0 for none
    std::chrono::nanoseconds link_byte_time{0};  // TCP pacing, 0 for none

    // A failed write ends the send without telling the caller; the serving loop finds out about a
    // lost connection when it next waits or reads.
    void send(const std::uint8_t* bytes, std::size_t count) const {
        if (!serial && link_byte_time.count() > 0) {
            constexpr std::size_t segment = 1460;  // an Ethernet frame's TCP payload
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t done = 0; done < count;) {
                const std::size_t n = std::min(segment, count - done);
                // Deadlines count from the start, not from the segment before, so delays do not
                // add up. At 1000 ns a byte, 3000 bytes go as 1460, 1460 and 80, due 1.46, 2.92
                // and 3 ms after the start.
                wait_until(start + link_byte_time * static_cast<long long>(done + n));
                SocketError error;
                if (!send_all(bytes + done, n, error)) return;
                done += n;
            }
            return;
        }
        if (serial && byte_time.count() > 0) {
            // Each byte leaves when the one before it has crossed the line;
            // a late wake-up is made up by the bytes after it.
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < count; ++i) {
                // i + 1, since the first byte needs its time on the line too: at 100 us a byte,
                // ten bytes are out 1 ms after the start.
                wait_until(start + byte_time * static_cast<long long>(i + 1));
                if (serial_line_write(fd, bytes + i, 1) != 1) return;
            }
            return;
        }
        SocketError error;
        send_all(bytes, count, error);
    }

    // Loops because one write may take only part of the bytes. Zero counts as a failure, so a line
    // that takes nothing ends the send instead of spinning here.
    bool send_all(const std::uint8_t* bytes, std::size_t count, SocketError& error) const {
        while (count > 0) {
            const int n = serial ? serial_line_write(fd, bytes, static_cast<int>(count))
                                 : socket_send(socket, bytes, static_cast<int>(count), error);
            if (n <= 0) return false;
            bytes += n;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }
};

bool parse_version(const std::string& text, std::uint32_t& version) {
    unsigned parts[3];
    char tail = 0;
    // The extra %c catches anything behind the third number: "2.0.0" converts three items,
    // "2.0.0x" four and "2.0" two, and only three is accepted.
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &tail) != 3) return false;
    if (parts[0] > 255 || parts[1] > 255 || parts[2] > 255) return false;
    // The major number goes in the lowest byte: 1.3.1 becomes 0x010301. A refused text leaves
    // version as it was.
    version = parts[0] | (parts[1] << 8) | (parts[2] << 16);
    return true;
}

bool parse_command_code(const std::string& text, std::uint8_t& code) {
    unsigned value = 0;
    char tail = 0;
    // %x takes the code with or without "0x": "1B" and "0x1B" both give 27. "1G" converts two
    // items and "100" is 256, so both are refused.
    if (std::sscanf(text.c_str(), "%x%c", &value, &tail) != 1 || value > 0xFF) return false;
    code = static_cast<std::uint8_t>(value);
    return true;
}

// The reverse of parse_version(): 0x010301 gives "1.3.1". The top byte is ignored.
std::string version_text(std::uint32_t v) {
    return std::to_string(v & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string((v >> 16) & 0xFF);
}

// chaos_state_ is computed from options_, because the parameter has been moved from by then;
// options_ must therefore be initialised first. The + 1 keeps seed 0 from giving the state 0,
// which draw() could never leave.
VirtualProbe::VirtualProbe(SimOptions options)
    : options_(std::move(options)), chaos_state_(options_.chaos_seed * 0x9E3779B97F4A7C15ull + 1) {}

VirtualProbe::~VirtualProbe() { stop(); }

// The order matters: the flag first, so that the loops end, then the joins, and only then the
// closes, because the threads use these handles until they return. The handles are reset
// afterwards, as the destructor calls this again after an explicit stop.
void VirtualProbe::stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    if (listener_ != invalid_socket) socket_close(listener_);
    for (SocketHandle s : held_) socket_close(s);
    held_.clear();
    listener_ = invalid_socket;
    serial_line_close(serial_fd_);
    serial_line_close(serial_keep_);
    serial_fd_ = serial_keep_ = -1;
}

bool VirtualProbe::listen_tcp(const std::string& address, std::uint16_t port) {
    port_ = port;
    listener_ = socket_listen_at(address, port_);
    // Without a listener no thread is started, since serve_tcp() waits on listener_ from its first
    // step.
    if (listener_ == invalid_socket) return false;
    threads_.emplace_back([this] { serve_tcp(); });
    return true;
}

std::string VirtualProbe::connect_text() const { return "xx127.0.0.1:" + std::to_string(port_); }

bool VirtualProbe::open_serial(const std::string& path, std::string& error) {
    serial_fd_ = serial_line_open(path, serial_name_, serial_keep_, error);
    if (serial_fd_ < 0) return false;
    threads_.emplace_back([this] { serve_serial(); });
    return true;
}

// Returns a copy made under the lock, so that the caller can read it while the serving thread adds
// more. It stays empty unless keep_requests is set.
std::vector<Bytes> VirtualProbe::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}
int VirtualProbe::close_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return close_bytes_;
}
int VirtualProbe::held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(held_.size());
}
// n counts the connections ended since the probe was made, not since this call. False means that
// the limit passed first.
bool VirtualProbe::wait_for_ended(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_ >= n; });
}
// True at once when no connection has been accepted yet. A held connection counts as ended, and a
// serial line is not counted at all.
bool VirtualProbe::wait_for_idle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_ >= accepted_; });
}

// Runs on the serving thread, so a slow callback delays the reply. No caller here holds mutex_,
// which lets a callback use requests() and the other accessors without a deadlock.
void VirtualProbe::report(const std::string& text) {
    if (options_.report) options_.report(text);
}

// One connection is served at a time; another client waits in the listen queue until this one has
// ended or is held.
void VirtualProbe::serve_tcp() {
    while (!stop_) {
        if (socket_wait_readable(listener_, poll_ms) <= 0) continue;
        Line line;
        line.link_byte_time = options_.link_byte_time;
        line.socket = socket_accept(listener_);
        if (line.socket == invalid_socket) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++accepted_;
        }
        report("tcp: connection opened");
        Bytes input;
        std::uint8_t buffer[4096];
        bool open = true;
        while (open && !stop_) {
            const int ready = socket_wait_readable(line.socket, poll_ms);
            if (ready == 0) continue;
            SocketError error;
            // A failed wait is treated like a failed read: n becomes -1 and the connection ends.
            const int n = ready < 0 ? -1 : socket_recv(line.socket, buffer, sizeof buffer, error);
            // A read of zero bytes is the peer's orderly end of its sending side; our side can
            // still be left open.
            if (n == 0 && options_.hold_open) {
                report("tcp: the library ended its side; holding the connection open");
                open = hold(line);
            }
            if (n <= 0) break;
            input.insert(input.end(), buffer, buffer + n);
            open = take(line, input);
            // Tested after take(), which works through the whole buffer: with N = 1 and three
            // requests in one read, all three are answered and replied is 3. Hence >= and not ==.
            if (open && options_.stop_reading_after > 0 && line.replied >= options_.stop_reading_after) {
                report("tcp: no longer reading");
                open = hold(line);
            }
        }
        if (open) socket_close(line.socket);  // otherwise take() closed or reset it, or it is held
        report("tcp: connection ended");
        // Counted after the socket was closed or held, so that a thread woken from
        // wait_for_ended() finds the connection done with.
        std::lock_guard<std::mutex> lock(mutex_);
        ++ended_;
        changed_.notify_all();
    }
}

// Hands the socket to held_, where it stays open until stop(). The result is false so that the
// caller can store it in its open flag and leave the socket unclosed.
bool VirtualProbe::hold(Line& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(line.socket);
    return false;
}

void VirtualProbe::serve_serial() {
    Line line;
    line.serial = true;
    line.byte_time = options_.byte_time;
    line.fd = serial_fd_;
    Bytes input;
    std::uint8_t buffer[4096];
    while (!stop_) {
        const int ready = serial_line_wait(line.fd, poll_ms);
        if (ready < 0) break;
        if (ready == 0) continue;
        const int n = serial_line_read(line.fd, buffer, sizeof buffer);
        if (n < 0) {
            // The far end was closed (and not kept open): wait for the next opener.
            std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
            continue;
        }
        input.insert(input.end(), buffer, buffer + n);
        // The result can be ignored: take() returns false only after closing a TCP socket, and
        // those paths are not reached on a serial line.
        take(line, input);
    }
}

// Consumes whole requests from the front of input and leaves an incomplete one there for the next
// read to finish.
bool VirtualProbe::take(Line& line, Bytes& input) {
    const ProbeVersion own{options_.version};
    while (!input.empty()) {
        // Read again for each request, because a get_version reply changes it, and with it the
        // framing of requests that already wait behind it in the buffer.
        const ProbeVersion version{reported_version_.load()};
        // Looked for only where a request would begin; a 0x01 inside a request is consumed with
        // that request.
        if (input[0] == close_byte) {
            input.erase(input.begin());
            line.owed.clear();  // a held-back reply never outlives its connect
            report("disconnect byte 0x01");
            std::lock_guard<std::mutex> lock(mutex_);
            ++close_bytes_;
            continue;
        }
        if (line.serial && input[0] == escape_byte) {
            input.erase(input.begin());
            line.owed.clear();
            line.gone_until = {};  // a probe that was gone is back for a new connect
            report("serial connect byte 0x1B");
            continue;
        }
        if (line.serial && input[0] == static_cast<std::uint8_t>(service_line[0])) {
            const std::size_t have = std::min(input.size(), service_line_length);
            if (std::equal(input.begin(), input.begin() + have, service_line)) {
                // With "/ho" in the buffer all three bytes match, so the decision waits for more.
                // On a mismatch the bytes fall through and are framed as a request.
                if (have < service_line_length) return true;  // the rest is on its way
                input.erase(input.begin(), input.begin() + service_line_length);
                if (version_at_least_2(own)) {
                    report("service line, echoed");
                    line.send(reinterpret_cast<const std::uint8_t*>(service_line), service_line_length);
                } else {
                    report("service line, ignored by a probe older than 2");
                }
                continue;
            }
        }

        // Frame with the library's rules over the bytes so far, zero-filled
        // for header bytes that have not come yet.
        Bytes head(input);
        // Even with one byte received, head gives the length rules max_send_length + 16 bytes to
        // read. Being a copy, it also still holds the request for is_streamed_block() below, when
        // input has already lost it.
        head.resize(std::max<std::size_t>(input.size(), max_send_length + 16), 0);
        // These values stand when the first byte is no frame marker: such bytes are taken as a
        // block of 2048 that gets a reply of 5.
        std::int32_t send = 2048;
        std::int32_t reply_length = 5;
        if (is_frame_marker(input[0]) &&
            compute_lengths(head.data(), {version.major(), false}, send, reply_length) == LengthResult::refused) {
            report("a request outside the length bounds: dropped " + std::to_string(input.size()) + " bytes");
            input.clear();
            return true;
        }
        // The lengths are worked out anew on each call, so nothing has to be remembered between
        // reads: with 300 of 2048 bytes here, the next read simply tries again.
        if (input.size() < static_cast<std::size_t>(send)) return true;
        Bytes request(input.begin(), input.begin() + send);
        input.erase(input.begin(), input.begin() + send);
        if (options_.keep_requests) {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }

        const std::uint8_t code = request[1];
        const CommandInfo* row = find_command(code);
        const std::string name = row != nullptr && row->name != nullptr ? row->name : "command " + hex(code);
        const bool streamed = version_newer_than_1_3_1(version) && is_streamed_block(head.data());
        // These requests are not added to replied, so they bring reset_after, close_after and
        // stop_reading_after no nearer.
        if (streamed || options_.silent.count(code) != 0) {
            report(name + ": " + std::to_string(send) + " bytes, no reply" + (streamed ? " (streamed block)" : ""));
            continue;
        }
        // From here chaos decides alone: delay, split, reset_after and close_after have no effect.
        // A request counts in replied whatever its fault, as long as the connection lives, so
        // stop_reading_after still applies.
        if (options_.chaos_seed != 0) {
            if (!chaos_answer(line, request, code, reply_length)) return false;
            if (code == command::get_version && reply_length >= 8) reported_version_ = options_.version;
            ++line.replied;
            continue;
        }
        report(name + ": " + std::to_string(send) + " bytes, reply " + std::to_string(reply_length) + " bytes");
        // On a paced line the request has only now come whole: its bytes
        // took their time on the wire.
        if (line.serial && options_.byte_time.count() > 0) {
            wait_until(std::chrono::steady_clock::now() + options_.byte_time * send);
        }
        reply(line, code, reply_length);
        // The same length test as in reply(), which puts the version at byte 4 onwards. Set after
        // the reply, so that this request was framed by the old version and the next ones are
        // framed by the new.
        if (code == command::get_version && reply_length >= 8) reported_version_ = options_.version;
        ++line.replied;
        // replied is at least 1 by now, so a limit of 0 never matches. When both limits are equal,
        // the reset is chosen.
        if (!line.serial && (line.replied == options_.reset_after || line.replied == options_.close_after)) {
            // Gives the reply time to get out, since a TCP reset can discard data that has not
            // been delivered yet.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (line.replied == options_.reset_after) {
                report("tcp: resetting the connection");
                socket_close_with_reset(line.socket);
            } else {
                report("tcp: closing the connection");
                socket_close(line.socket);
            }
            return false;
        }
    }
    return true;
}

// Needs a length of at least 1. The code, the two zero bytes, the version and the check byte are
// each written only where the length has room for them.
void VirtualProbe::reply(Line& line, std::uint8_t code, std::int32_t length) {
    Bytes r(static_cast<std::size_t>(length));
    // The filler depends on the place alone: byte 4 is 13, byte 5 is 16, and byte 85 wraps round
    // to 0.
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i * 3 + 1);  // synthetic
    r[0] = 0x55;
    if (r.size() > 1) r[1] = code;
    if (r.size() > 3) r[2] = 0, r[3] = 0;
    if (code == command::get_version && r.size() >= 8) {
        // Lowest byte first: 1.3.1 is written as 01 03 01 00.
        for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<std::uint8_t>(options_.version >> (8 * i));
    }
    // The check byte covers what lies between the marker and itself, bytes 1 to 3 in a reply of 5,
    // so it is computed after those bytes have their final values.
    if (r.size() > 4) r.back() = frame_checksum(r.data() + 1, static_cast<std::int32_t>(r.size() - 2));

    std::this_thread::sleep_for(options_.delay);
    std::size_t from = 0;
    // "4,10" sends a reply of 20 as bytes 0-3, 4-9 and 10-19, with a pause after each of the first
    // two. An offset past the end is cut to the length, and one that does not move forward is
    // skipped.
    for (std::size_t to : options_.split) {
        to = std::min(to, r.size());
        if (to <= from) continue;
        line.send(r.data() + from, to - from);
        from = to;
        std::this_thread::sleep_for(options_.split_pause);
    }
    line.send(r.data() + from, r.size() - from);
}

// The chaos probe: each request answered, or not, by a seeded draw from
// ChaosRates. The draws are made by the thread that serves the line, in the
// order the requests come, so that a seed makes the same choices again;
// when the library's threads run is the system's, and with it which bytes
// of a stream a request meets.
namespace {

// Older records are dropped beyond this number, so that a long run does not grow without end.
constexpr std::size_t records_kept = 256;

// A generator of its own (xorshift), so that a seed gives the same probe
// with every standard library.
std::uint32_t draw(std::uint64_t& state) {
    // A state other than 0 stays other than 0 through these shifts, while 0 would give 0 for ever.
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<std::uint32_t>(state >> 16);
}
int draw_in(std::uint64_t& state, int from, int to) {
    // Both ends are included: 0 to 99 is draw() % 100. to must not be less than from.
    return from + static_cast<int>(draw(state) % static_cast<std::uint32_t>(to - from + 1));
}

// One of the 240 byte values that are no frame marker.
std::uint8_t no_marker(std::uint32_t v) {
    v %= 240;
    // 84 stays 84, 85 becomes 101 (0x65) and 239 becomes 255, so that 0x55 to 0x64 never come out.
    return static_cast<std::uint8_t>(v < 0x55 ? v : v + 16);
}

// Marker, code, result 0 and the check byte, as the probe's plain replies;
// get_version's version; every other byte carries the request's number (its
// first four in base 240, then mixed with their place), and the last filler
// byte is chosen so that the check byte is no frame marker either.
Bytes chaos_reply(std::uint8_t code, std::int32_t length, std::uint32_t version, std::uint64_t number) {
    Bytes r(static_cast<std::size_t>(length), 0);
    r[0] = 0x55;
    if (r.size() > 1) r[1] = code;
    std::size_t filler = 4;
    if (code == command::get_version && r.size() >= 8) {
        for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<std::uint8_t>(version >> (8 * i));
        filler = 8;
    }
    std::uint64_t n = number;
    for (std::size_t i = filler; i + 1 < r.size(); ++i) {
        // Lowest digit first: request 500 is 2 * 240 + 20, so its filler starts 20, 2, 0, 0. A
        // short reply has room for fewer digits.
        r[i] = i < filler + 4 ? no_marker(static_cast<std::uint32_t>(n % 240))
                              : no_marker(static_cast<std::uint32_t>(number * 7 + i * 13));
        if (i < filler + 4) n /= 240;
    }
    if (r.size() > 4) {
        const std::size_t last = r.size() - 2;
        // The byte before the check byte may change only if it is filler. In a reply of 5 it is
        // byte 3, part of the result, so the check byte stays as it falls.
        const bool adjustable = last >= filler;
        for (std::uint32_t k = 0;; ++k) {
            r.back() = frame_checksum(r.data() + 1, static_cast<std::int32_t>(r.size() - 2));
            if (!is_frame_marker(r.back()) || !adjustable || k >= 240) break;
            r[last] = no_marker(r[last] + 1u);
        }
    }
    return r;
}

Bytes no_marker_bytes(std::uint64_t& state, std::size_t count) {
    Bytes b(count);
    for (std::uint8_t& x : b) x = no_marker(draw(state));
    return b;
}

}  // namespace

const char* chaos_fault_name(ChaosFault fault) {
    switch (fault) {
        case ChaosFault::none: return "in time";
        case ChaosFault::pieces: return "in pieces";
        case ChaosFault::late: return "late";
        case ChaosFault::late_before_next: return "late, ahead of the next";
        case ChaosFault::too_long: return "too long";
        case ChaosFault::short_lost: return "too short, the rest lost";
        case ChaosFault::short_late: return "too short, the rest late";
        case ChaosFault::silent: return "silent";
        case ChaosFault::reset: return "reset";
        case ChaosFault::close: return "close";
        case ChaosFault::stop_reading: return "stops reading";
        case ChaosFault::vanish: return "vanishes mid-reply";
        case ChaosFault::flood: return "flood";
        case ChaosFault::count: break;
    }
    return "?";
}

// Only the newest records_kept are there, so a number further back gets what is left. Taking
// chaos_next_number() before a request and passing it here selects the records from that request
// on.
std::vector<ChaosRecord> VirtualProbe::chaos_records(std::uint64_t from) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ChaosRecord> out;
    for (const ChaosRecord& r : chaos_records_) {
        if (r.number >= from) out.push_back(r);
    }
    return out;
}

std::uint64_t VirtualProbe::chaos_next_number() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chaos_number_;
}

// Indexed by the value of ChaosFault. Requests that came while the probe was gone are not counted,
// though they are recorded.
std::array<long, static_cast<std::size_t>(ChaosFault::count)> VirtualProbe::chaos_counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return chaos_counts_;
}

// Sleeps until `t`, or until the probe stops.
void VirtualProbe::pause_until(std::chrono::steady_clock::time_point t) {
    while (!stop_ && std::chrono::steady_clock::now() < t) {
        // Steps of at most 10 ms keep stop() from waiting out a long pause. If t passes between
        // the two clock reads the duration is negative, and sleep_for returns at once.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            t - std::chrono::steady_clock::now(), std::chrono::milliseconds(10)));
    }
}

// Bytes [from, to) of `bytes`. A serial write gives up once the probe stops,
// so that a line nobody reads never holds the probe.
void VirtualProbe::chaos_send(Line& line, const Bytes& bytes, std::size_t from, std::size_t to) {
    to = std::min(to, bytes.size());
    // An empty range sends nothing, which the pieces rely on when two of their ends are equal.
    if (from >= to) return;
    if (!line.serial) {
        line.send(bytes.data() + from, to - from);
        return;
    }
    while (from < to && !stop_) {
        // A write of 0 bytes is tried again until the probe stops, unlike in send_all(), where it
        // ends the send. The pacing by byte_time is not applied on this path.
        const int n = serial_line_write(line.fd, bytes.data() + from, static_cast<int>(to - from), &stop_);
        if (n < 0) return;
        from += static_cast<std::size_t>(n);
    }
}

// Works in a fixed order: number the request, draw, record, then send. Returns false once it has
// closed the TCP socket, after which the caller must not use the line again.
bool VirtualProbe::chaos_answer(Line& line, const Bytes& request, std::uint8_t code, std::int32_t length) {
    using namespace std::chrono;
    const auto came = steady_clock::now();
    const milliseconds wait = line.serial ? options_.chaos_serial_wait : options_.chaos_tcp_wait;
    std::uint64_t& g = chaos_state_;

    ChaosRecord record;
    record.request = request;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        record.number = chaos_number_++;
    }
    record.reply = chaos_reply(code, length, options_.version, record.number);
    const Bytes& r = record.reply;

    // The draw: one number against the rates, in their order.
    const ChaosRates& rates = options_.chaos_rates;
    const std::pair<ChaosFault, int> table[] = {
        {ChaosFault::pieces, rates.pieces},
        {ChaosFault::late, rates.late},
        {ChaosFault::late_before_next, rates.late_before_next},
        {ChaosFault::too_long, rates.too_long},
        {ChaosFault::short_lost, rates.short_lost},
        {ChaosFault::short_late, rates.short_late},
        {ChaosFault::silent, rates.silent},
        {ChaosFault::reset, rates.reset},
        {ChaosFault::close, rates.close},
        {ChaosFault::stop_reading, rates.stop_reading},
        {ChaosFault::vanish, rates.vanish},
        {ChaosFault::flood, rates.flood},
    };
    // The rates are percentages taken off the roll one by one. With pieces at 10 and late at 5, a
    // roll of 12 passes pieces, leaves 2 and picks late. A roll that outlasts the table leaves
    // none, a reply in time.
    int roll = draw_in(g, 0, 99);
    ChaosFault fault = ChaosFault::none;
    for (const auto& [f, p] : table) {
        if (roll < p) {
            fault = f;
            break;
        }
        roll -= p;
    }
    // A serial line has no connection to reset or close, so the nearest fault takes their place.
    if (line.serial && (fault == ChaosFault::reset || fault == ChaosFault::close)) fault = ChaosFault::vanish;
    // A probe that is gone answers nothing, and the draw above is spent all
    // the same, so that the choices stay in step with the requests.
    const bool gone = line.serial && came < line.gone_until;
    if (gone) fault = ChaosFault::silent;
    record.fault = fault;

    // Every parameter is drawn before anything is sent, whatever the fault.
    const std::size_t len = r.size();
    // At least one byte is sent and at least one is missing; a reply of a single byte gives 0, so
    // nothing of it is sent.
    const int cut = len > 1 ? draw_in(g, 1, static_cast<int>(len) - 1) : 0;
    // Times in proportion to the wait (at TCP's 3 s: late by 100 to 800 ms,
    // stalls of 300 ms to 4 s, 100 ms before a reset or close), so that a
    // test that shortens the waits shortens the whole run.
    const int w = static_cast<int>(wait.count());
    // max() keeps the lower bound at 1 ms when the wait is so short that the division gives 0.
    const int late_ms = draw_in(g, std::max(1, w / 30), std::max(1, w * 4 / 15));
    const int pause_ms = draw_in(g, std::max(1, w / 10), w + w / 3);
    const int pieces = draw_in(g, 2, 5);
    std::vector<std::size_t> ends;
    std::vector<int> pauses;
    // Three pieces need two ends, since the last one runs to the end of the reply. Equal ends,
    // such as 3 and 3, make an empty piece whose pause still runs.
    for (int i = 0; i + 1 < pieces; ++i) {
        ends.push_back(static_cast<std::size_t>(len > 1 ? draw_in(g, 1, static_cast<int>(len) - 1) : 1));
        pauses.push_back(draw_in(g, 0, static_cast<int>(wait.count()) / 30));
    }
    std::sort(ends.begin(), ends.end());
    const Bytes extra = no_marker_bytes(g, static_cast<std::size_t>(draw_in(g, 1, 40)));
    const std::size_t flood_count = static_cast<std::size_t>(draw_in(g, 4097, 12000));
    const bool by_reset = draw_in(g, 0, 1) == 0;
    const bool flood_after = draw_in(g, 0, 1) == 0;  // behind the reply: while no exchange may wait

    std::string what;
    switch (fault) {
        case ChaosFault::none: what = "sent at once"; break;
        case ChaosFault::pieces: {
            what = "sent in pieces ending at";
            for (std::size_t i = 0; i < ends.size(); ++i)
                what += " " + std::to_string(ends[i]) + " (then " + std::to_string(pauses[i]) + " ms)";
            what += " and " + std::to_string(len);
            break;
        }
        case ChaosFault::late: what = "sent " + std::to_string(wait.count() + late_ms) + " ms after the request"; break;
        case ChaosFault::late_before_next: what = "held back for the next request"; break;
        case ChaosFault::too_long: what = "sent with " + std::to_string(extra.size()) + " bytes behind it"; break;
        case ChaosFault::short_lost: what = "its first " + std::to_string(cut) + " bytes sent, the rest never"; break;
        case ChaosFault::short_late:
            what = "its first " + std::to_string(cut) + " bytes sent, the rest " +
                   std::to_string(wait.count() + late_ms) + " ms after the request";
            break;
        case ChaosFault::silent: what = gone ? "not answered: the probe is gone" : "not answered"; break;
        case ChaosFault::reset: what = "sent, then the connection reset"; break;
        case ChaosFault::close: what = "sent, then the connection closed"; break;
        case ChaosFault::stop_reading: what = "sent, then nothing read for " + std::to_string(pause_ms) + " ms"; break;
        case ChaosFault::vanish:
            what = "its first " + std::to_string(cut) + " bytes sent, then " +
                   (line.serial ? "the probe gone for " + std::to_string(pause_ms) + " ms"
                                : by_reset ? std::string("the connection reset")
                                           : std::string("the connection closed"));
            break;
        case ChaosFault::flood:
            what = flood_after ? "sent, then " + std::to_string(flood_count) + " unsolicited bytes"
                               : std::to_string(flood_count) + " unsolicited bytes, then the reply";
            break;
        case ChaosFault::count: break;
    }
    // Tells whether the fault leaves the reply complete. One held back for the next request counts
    // as whole, although it goes out only if that request comes on the same connect.
    record.whole = fault != ChaosFault::short_lost && fault != ChaosFault::silent && fault != ChaosFault::vanish;
    if (!line.owed.empty()) what = "after the reply held back for the one before: " + what;
    record.what = what;

    const CommandInfo* row = find_command(code);
    const std::string name = row != nullptr && row->name != nullptr ? row->name : "command";
    report(name + " #" + std::to_string(record.number) + ": " + chaos_fault_name(fault) + ": " + what);
    {
        // Recorded before anything is sent, so that a caller who has the reply in hand finds its
        // record already there.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!gone) ++chaos_counts_[static_cast<std::size_t>(fault)];
        chaos_records_.push_back(record);
        while (chaos_records_.size() > records_kept) chaos_records_.pop_front();
    }

    // A reply held back for the request before goes out first: a late
    // reply just ahead of this one.
    if (!line.owed.empty() && !gone) {
        // Emptied before the switch, which may put this request's own reply in the same place. The
        // clear() is needed because a moved-from vector has unspecified contents. The held-back
        // reply goes out even when this request is to get silence.
        const Bytes owed = std::move(line.owed);
        line.owed.clear();
        chaos_send(line, owed, 0, owed.size());
    }
    switch (fault) {
        case ChaosFault::none: chaos_send(line, r, 0, len); break;
        case ChaosFault::pieces: {
            std::size_t from = 0;
            for (std::size_t i = 0; i < ends.size(); ++i) {
                chaos_send(line, r, from, ends[i]);
                from = std::max(from, ends[i]);
                pause_until(steady_clock::now() + milliseconds(pauses[i]));
            }
            chaos_send(line, r, from, len);
            break;
        }
        case ChaosFault::late:
            // Counted from the moment the request came, not from now: a wait of 3000 ms and
            // late_ms of 250 send the reply 3250 ms after the request.
            pause_until(came + wait + milliseconds(late_ms));
            chaos_send(line, r, 0, len);
            break;
        case ChaosFault::late_before_next: line.owed = r; break;
        case ChaosFault::too_long: {
            Bytes longer = r;
            longer.insert(longer.end(), extra.begin(), extra.end());
            chaos_send(line, longer, 0, longer.size());
            break;
        }
        case ChaosFault::short_lost: chaos_send(line, r, 0, static_cast<std::size_t>(cut)); break;
        case ChaosFault::short_late:
            chaos_send(line, r, 0, static_cast<std::size_t>(cut));
            pause_until(came + wait + milliseconds(late_ms));
            chaos_send(line, r, static_cast<std::size_t>(cut), len);
            break;
        case ChaosFault::silent: break;
        case ChaosFault::reset:
        case ChaosFault::close:
            chaos_send(line, r, 0, len);
            // A thirtieth of the wait, 100 ms at 3 s, lets the reply leave before the connection
            // ends.
            pause_until(steady_clock::now() + milliseconds(w / 30));
            if (fault == ChaosFault::reset) {
                socket_close_with_reset(line.socket);
            } else {
                socket_close(line.socket);
            }
            line.owed.clear();
            return false;
        case ChaosFault::stop_reading:
            chaos_send(line, r, 0, len);
            // The serving thread sleeps here and so does not read; what the library sends
            // meanwhile stays in the system's buffers until the pause is over.
            pause_until(steady_clock::now() + milliseconds(pause_ms));
            break;
        case ChaosFault::vanish:
            chaos_send(line, r, 0, static_cast<std::size_t>(cut));
            line.owed.clear();
            if (line.serial) {
                // Requests that come before this time get silence; a serial connect byte ends the
                // absence sooner.
                line.gone_until = steady_clock::now() + milliseconds(pause_ms);
                break;
            }
            if (by_reset) {
                socket_close_with_reset(line.socket);
            } else {
                socket_close(line.socket);
            }
            return false;
        case ChaosFault::flood: {
            // Only a flood makes these draws, but the fault itself follows from the seed, so later
            // choices still repeat. The bytes hold no frame marker, so none of them looks like the
            // start of a reply.
            const Bytes noise = no_marker_bytes(g, flood_count);
            if (flood_after) chaos_send(line, r, 0, len);
            chaos_send(line, noise, 0, noise.size());
            if (!flood_after) chaos_send(line, r, 0, len);
            break;
        }
        case ChaosFault::count: break;
    }
    // The line is still in use, and take() goes on with the next request in its buffer.
    return true;
}

}  // namespace probelink::sim
