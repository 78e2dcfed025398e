// Exchanges in their thousands against a probe that misbehaves as real ones
// do, on a real link: it splits its replies at random, answers some after the
// exchange has given up (in whole or in part), sends bytes that cannot begin a
// reply ahead of some replies and behind others, and now and then drops the
// connection (TCP: a reset partway through a reply) or a request (serial: the
// probe restarts, and the front-end connects again). Every request carries its
// number in its address and every reply carries it back, so that a reply
// taken by the wrong exchange shows.
//
//   stress LINK EXCHANGES SEED
//
// LINK: "tcp" (a loopback listener of its own) or "serial" (natively a
// pseudo-terminal pair, as COM5; on Windows the COM port pair of
// PROBELINK_TEST_COM and PROBELINK_TEST_PEER_COM). The library's code is
// linked in, with the connect's waits at a hundredth and the exchange's at a
// tenth (a reply's wait is 300 ms on TCP, 600 ms on serial). The same seed
// gives the same probe; the threads' order is the system's.
//
// It fails, naming the exchange and what the probe did, when
// - a reply that came within the wait was not taken (any result but 0), or
//   was taken only after the whole wait;
// - a result of 0 came with any reply but the exchange's own;
// - an exchange whose reply was cut off by a reset gave 0.
// A reply that came after the wait may be given up (-88) or, where the
// exchange had not yet seen its deadline pass, taken whole.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "packet/packet.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "platform/socket.h"
#include "probelink/probelink.h"
#include "support/probe_line.h"
#include "support/seeded_random.h"

namespace probelink::testing {
namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::microseconds;
using Millis = std::chrono::milliseconds;

constexpr int exchange_scale = 10;  // percent
constexpr std::uint8_t read_memory = 0x32;

// The probe's choices, by the seed.
class Random : public probelink::testing::SeededRandom {
public:
    explicit Random(std::uint64_t seed) : SeededRandom(seed, 0x9E3779B97F4A7C15ull, 1) {}
};

enum class Fate { in_time, late, lost };

// What the probe does with one request.
struct Step {
    std::uint8_t count = 0;           // read_memory's count: the reply has count + 6 bytes
    Fate fate = Fate::in_time;        //
    std::vector<std::size_t> pieces;  // the reply's pieces, in bytes, in order
    std::vector<int> pause_us;        // after each piece
    std::size_t late_from = 0;        // late: the first piece sent after the wait
    std::size_t lost_after = 0;       // lost: the bytes sent before the reset or silence
    Bytes ahead;                      // stray bytes just ahead of the reply...
    int ahead_pause_ms = 0;           // ... this long before it
    Bytes behind;                     // stray bytes after the reply...
    int behind_after_ms = 0;          // ... this long after it
    int gap_ms = 0;                   // the front-end's pause after the exchange
};

std::uint8_t stray_byte(Random& r) {
    // Anything but a frame marker.
    std::uint8_t b;
    do {
        b = static_cast<std::uint8_t>(r.next());
    } while (is_frame_marker(b));
    return b;
}

std::vector<Step> plan(std::uint64_t seed, int exchanges) {
    Random r(seed);
    std::vector<Step> steps(static_cast<std::size_t>(exchanges));
    for (Step& s : steps) {
        s.count = static_cast<std::uint8_t>(r.in(4, 127));  // a negative count is refused
        const std::size_t length = s.count + 6u;
        const int fate = r.in(0, 99);
        s.fate = fate < 3 ? Fate::late : fate < 5 ? Fate::lost : Fate::in_time;
        for (std::size_t left = length; left > 0;) {
            const std::size_t piece =
                r.percent(40) ? left : std::min<std::size_t>(left, static_cast<std::size_t>(r.in(1, 40)));
            s.pieces.push_back(piece);
            s.pause_us.push_back(r.percent(50) ? 0 : r.in(0, 2000));
            left -= piece;
        }
        if (s.fate == Fate::late)
            s.late_from = static_cast<std::size_t>(r.in(0, static_cast<int>(s.pieces.size()) - 1));
        if (s.fate == Fate::lost) s.lost_after = static_cast<std::size_t>(r.in(0, static_cast<int>(length) - 1));
        if (r.percent(10)) {
            s.ahead.resize(static_cast<std::size_t>(r.in(1, 5)));
            for (std::uint8_t& b : s.ahead) b = stray_byte(r);
            s.ahead_pause_ms = r.percent(50) ? 0 : r.in(1, 20);
        }
        if (r.percent(10)) {
            s.behind.resize(static_cast<std::size_t>(r.in(1, 5)));
            for (std::uint8_t& b : s.behind) b = stray_byte(r);
            s.behind_after_ms = r.in(0, 15);
        }
        const int gap = r.in(0, 99);
        s.gap_ms = gap < 60 ? 0 : gap < 90 ? r.in(1, 5) : r.in(10, 30);
    }
    return steps;
}

void put_number(std::uint8_t* at, std::uint32_t n) {
    for (int k = 0; k < 4; ++k) at[k] = static_cast<std::uint8_t>(n >> (24 - 8 * k));
}

std::uint32_t number_at(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
           static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

Bytes request_for(std::uint32_t number, const Step& s) {
    Bytes p(9, 0);
    p[0] = 0x55;
    p[1] = read_memory;
    put_number(p.data() + 3, number);
    p[7] = s.count;
    return p;
}

// Marker, code, 0, result 0, the request's number, filler from it, check byte.
Bytes reply_for(std::uint32_t number, const Step& s) {
    const std::size_t length = s.count + 6u;
    Bytes r(length);
    for (std::size_t i = 0; i < length; ++i) r[i] = static_cast<std::uint8_t>(number * 7 + i);
    r[0] = 0x55;
    r[1] = read_memory;
    r[2] = 0;
    r[3] = 0;
    put_number(r.data() + 4, number);
    r[length - 1] = frame_checksum(r.data() + 1, static_cast<std::int32_t>(length - 2));
    return r;
}

std::string describe(const Step& s) {
    std::string d = s.fate == Fate::late   ? "late from piece " + std::to_string(s.late_from)
                    : s.fate == Fate::lost ? "lost after " + std::to_string(s.lost_after) + " bytes"
                                           : "in time";
    d += ", " + std::to_string(s.count + 6) + " bytes in " + std::to_string(s.pieces.size()) + " pieces";
    if (!s.ahead.empty())
        d += ", " + std::to_string(s.ahead.size()) + " stray ahead " + std::to_string(s.ahead_pause_ms) + " ms before";
    if (!s.behind.empty())
        d +=
            ", " + std::to_string(s.behind.size()) + " stray behind " + std::to_string(s.behind_after_ms) + " ms after";
    d += ", then a gap of " + std::to_string(s.gap_ms) + " ms";
    return d;
}

// The probe's side of a link: one request read whole, bytes written.
class ProbeSide {
public:
    virtual ~ProbeSide() = default;
    // The next request (frame marker first, whatever came before it skipped:
    // the connect's and disconnect's bytes); false when the link ended or
    // nothing came for a long while.
    virtual bool next_request(Bytes& request) = 0;
    virtual bool write(const std::uint8_t* bytes, std::size_t count) = 0;
    // TCP: resets the connection and waits for the next one.
    virtual void drop() = 0;
};

class TcpSide : public ProbeSide {
public:
    bool listen() {
        listener_ = socket_listen_at("127.0.0.1", port_);
        return listener_ != invalid_socket;
    }
    ~TcpSide() override {
        if (s_ != invalid_socket) socket_close(s_);
        if (listener_ != invalid_socket) socket_close(listener_);
    }
    std::string connect_text() const { return "xx127.0.0.1:" + std::to_string(port_); }

    bool next_request(Bytes& request) override {
        for (;;) {
            if (s_ == invalid_socket) {
                if (socket_wait_readable(listener_, 10000) <= 0) return false;
                s_ = socket_accept(listener_);
                if (s_ == invalid_socket) return false;
                socket_set_no_delay(s_);
            }
            if (read_request(request)) return true;
            socket_close(s_);  // the front-end disconnected; it connects again
            s_ = invalid_socket;
        }
    }
    bool write(const std::uint8_t* bytes, std::size_t count) override {
        SocketError error;
        return s_ != invalid_socket &&
               socket_send(s_, bytes, static_cast<int>(count), error) == static_cast<int>(count);
    }
    void drop() override {
        socket_close_with_reset(s_);
        s_ = invalid_socket;
    }

private:
    bool read_byte(std::uint8_t& b) {
        SocketError error;
        return socket_wait_readable(s_, 10000) > 0 && socket_recv(s_, &b, 1, error) == 1;
    }
    bool read_request(Bytes& request) {
        request.assign(9, 0);
        do {
            if (!read_byte(request[0])) return false;
        } while (request[0] != 0x55);
        for (std::size_t i = 1; i < request.size(); ++i) {
            if (!read_byte(request[i])) return false;
        }
        return true;
    }

    SocketHandle listener_ = invalid_socket;
    SocketHandle s_ = invalid_socket;
    std::uint16_t port_ = 0;
};

class SerialSide : public ProbeSide {
public:
    int open() { return end_.open(); }
    bool next_request(Bytes& request) override {
        request.assign(9, 0);
        do {
            if (!read(request.data(), 1)) return false;
        } while (request[0] != 0x55);
        for (std::size_t i = 1; i < request.size(); ++i) {
            if (!read(request.data() + i, 1)) return false;
        }
        return true;
    }
    bool write(const std::uint8_t* bytes, std::size_t count) override { return end_.write(bytes, count); }
    void drop() override {}  // the probe restarts: the request is never answered

private:
    // One byte, within 10 s. While the library has the line closed (it
    // connects again) a pseudo-terminal's far end reads nothing but a
    // hang-up: it is asked again until the line is open.
    bool read(std::uint8_t* byte, std::size_t count) {
        const Clock::time_point end = Clock::now() + Millis(10000);
        while (!end_.read(byte, count, Millis(100))) {
            if (Clock::now() >= end) return false;
            std::this_thread::sleep_for(Millis(2));
        }
        return true;
    }

    ProbeEnd end_;
};

struct Peer {
    ProbeSide& side;
    const std::vector<Step>& steps;
    std::chrono::milliseconds wait;
    std::string error;
    std::atomic<bool> done{false};

    void sleep_us(int us) {
        if (us > 0) std::this_thread::sleep_for(Micros(us));
    }

    void serve() {
        Bytes request;
        std::uint32_t expected = 0;
        while (expected < steps.size()) {
            if (!side.next_request(request)) {
                error = "no request " + std::to_string(expected) + " came";
                break;
            }
            const Clock::time_point read_at = Clock::now();
            const std::uint32_t number = number_at(request.data() + 3);
            if (request[1] != read_memory || number < expected || number >= steps.size()) {
                error = "request " + std::to_string(expected) + " came as " + std::to_string(number);
                break;
            }
            expected = number + 1;
            const Step& s = steps[number];
            if (!s.ahead.empty()) {
                side.write(s.ahead.data(), s.ahead.size());
                std::this_thread::sleep_for(Millis(s.ahead_pause_ms));
            }
            const Bytes reply = reply_for(number, s);
            if (s.fate == Fate::lost) {
                side.write(reply.data(), s.lost_after);
                side.drop();
                continue;
            }
            std::size_t at = 0;
            for (std::size_t p = 0; p < s.pieces.size(); ++p) {
                // Well after the exchange's deadline, which is at most its wait
                // after its request was read here.
                if (s.fate == Fate::late && p == s.late_from)
                    std::this_thread::sleep_until(read_at + wait + Millis(30));
                side.write(reply.data() + at, s.pieces[p]);
                at += s.pieces[p];
                sleep_us(s.pause_us[p]);
            }
            if (!s.behind.empty()) {
                std::this_thread::sleep_for(Millis(s.behind_after_ms));
                side.write(s.behind.data(), s.behind.size());
            }
        }
        done = true;
    }
};

std::int32_t send_connect(const std::string& text) {
    Bytes packet(std::max<std::size_t>(text.size() + 2, 8), 0);
    std::memcpy(packet.data() + 1, text.data(), text.size());
    set_time_scale_for_tests(1);
    const std::int32_t r = do_command(packet.data(), nullptr);
    set_time_scale_for_tests(exchange_scale);
    return r;
}

void send_disconnect() {
    Bytes packet(8, 0);
    packet[0] = 0x01;
    do_command(packet.data(), nullptr);
}

int run(const std::string& link, int exchanges, std::uint64_t seed) {
    const bool tcp = link == "tcp";
    const std::vector<Step> steps = plan(seed, exchanges);
    const auto wait = std::chrono::milliseconds((tcp ? 3000 : 6000) * exchange_scale / 100);

    std::unique_ptr<ProbeSide> side;
    std::string text;
    if (tcp) {
        auto t = std::make_unique<TcpSide>();
        if (!t->listen()) {
            std::fprintf(stderr, "stress: cannot listen on loopback\n");
            return 1;
        }
        text = t->connect_text();
        side = std::move(t);
    } else if (link == "serial") {
        auto s = std::make_unique<SerialSide>();
        const int port = s->open();
        if (port == 0) {
            std::fprintf(stderr, "stress: no serial line (under Wine: run inside tests/wine/com_pair.sh)\n");
            return 1;
        }
        text = "COM" + std::to_string(port) + ",115200";
        side = std::move(s);
    } else {
        std::fprintf(stderr, "stress: LINK is tcp or serial, not %s\n", link.c_str());
        return 2;
    }

    // The settings file and the log go to a folder of this run's own.
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("probelink-stress-" + link + "-" + std::to_string(seed) + "-" +
                                                      std::to_string(Clock::now().time_since_epoch().count()));
    fs::create_directories(dir);
    set_module_path_for_tests((dir / "probelink-module").string().c_str());

    Peer peer{*side, steps, wait, {}};
    std::thread probe([&] { peer.serve(); });

    int failures = 0;
    const auto fail = [&](std::size_t i, const std::string& what) {
        if (++failures <= 10)
            std::fprintf(stderr, "stress: exchange %zu (%s): %s\n", i, describe(steps[i]).c_str(), what.c_str());
    };
    int in_time = 0, late_given_up = 0, late_taken = 0, lost = 0, strays = 0;
    const auto start = Clock::now();
    std::int32_t connected = send_connect(text);
    if (connected != 0) std::fprintf(stderr, "stress: the connect gave %d\n", connected);
    Bytes reply(512, 0);
    for (std::size_t i = 0; connected == 0 && i < steps.size(); ++i) {
        const Step& s = steps[i];
        strays += !s.ahead.empty() + !s.behind.empty();
        Bytes request = request_for(static_cast<std::uint32_t>(i), s);
        std::fill(reply.begin(), reply.end(), 0);
        const auto t = Clock::now();
        const std::int32_t r = do_command(request.data(), reply.data());
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
        const std::string after = " after " + std::to_string(took.count()) + " ms";
        const Bytes own = reply_for(static_cast<std::uint32_t>(i), s);
        if (r == 0 && !std::equal(own.begin(), own.end(), reply.begin())) {
            fail(i, "gave 0 with another reply: number " + std::to_string(number_at(reply.data() + 4)) + ", head " +
                        std::to_string(reply[0]) + " " + std::to_string(reply[1]) + after);
        } else if (s.fate == Fate::in_time && r != 0) {
            fail(i, "a reply that came in time gave " + std::to_string(r) + after);
        } else if (s.fate == Fate::in_time && took >= wait * 9 / 10) {
            fail(i, "a reply that came in time was taken only" + after);
        } else if (s.fate == Fate::lost && r == 0) {
            fail(i, "a reply cut off by a reset gave 0");
        }
        if (s.fate == Fate::in_time) ++in_time;
        if (s.fate == Fate::late) ++(r == 0 ? late_taken : late_given_up);
        if (s.fate == Fate::lost) {
            ++lost;
            send_disconnect();
            connected = send_connect(text);
            if (connected != 0) fail(i, "the connect after it gave " + std::to_string(connected));
        }
        std::this_thread::sleep_for(Millis(s.gap_ms));
    }
    send_disconnect();
    probe.join();
    if (!peer.error.empty() && connected == 0) {
        std::fprintf(stderr, "stress: the probe: %s\n", peer.error.c_str());
        ++failures;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf(
        "stress: %s, seed %llu: %d exchanges in %.1f s: %d in time, %d late (%d given up, %d taken at the edge), "
        "%d lost, %d with stray bytes; %d failed\n",
        link.c_str(), static_cast<unsigned long long>(seed), exchanges, seconds, in_time, late_taken + late_given_up,
        late_given_up, late_taken, lost, strays, failures);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return failures == 0 ? 0 : 1;
}

}  // namespace
}  // namespace probelink::testing

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: stress tcp|serial EXCHANGES SEED\n");
        return 2;
    }
    if (!probelink::socket_layer_start()) {
        std::fprintf(stderr, "stress: no socket layer\n");
        return 1;
    }
    const int exchanges = std::atoi(argv[2]);
    char* end = nullptr;
    const unsigned long long seed = std::strtoull(argv[3], &end, 10);
    if (exchanges <= 0 || end == argv[3] || *end != '\0') {
        std::fprintf(stderr, "stress: EXCHANGES is a positive number and SEED a number\n");
        return 2;
    }
    return probelink::testing::run(argv[1], exchanges, seed);
}
