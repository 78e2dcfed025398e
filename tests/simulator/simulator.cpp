// The whole library on the simulated platform: one seed gives one scenario
// (a front-end's steps on TCP, serial or USB: reads of every size, now and then a
// command of the long wait, the log on and off, a connect again after a link
// is lost; against a probe that misbehaves) and one schedule of
// the library's threads, and replays both exactly. Time is simulated: a run
// of minutes of the library's waits takes milliseconds.
//
//   simulator --seed N            one seed, with the schedule's trace on failure
//   simulator --seeds FROM COUNT  COUNT seeds from FROM; stops at the first failure
//   simulator --input FILE        an input of sim_fuzz, with its whole schedule
//
// Checked on every call: a documented result; nothing written past the
// reply's length; a result of 0 only with the very reply the probe sent for
// that request; every call ends within its limits plus a small bound, in
// simulated time. The scheduler fails a run that deadlocks (every thread
// waiting with no deadline) or busy-waits (threads running on while no time
// passes). After the disconnect no receive thread remains and the ring is
// empty.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "links/usb.h"
#include "packet/command_table.h"
#include "packet/packet.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "platform/sim/scheduler.h"
#include "platform/sim_net/network.h"
#include "probelink/probelink.h"
#include "reception/reply_ring.h"
#include "state/link_state.h"
#include "support/seeded_random.h"

namespace probelink::simulation {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Millis = std::chrono::milliseconds;

constexpr std::uint16_t probe_port = 700;
constexpr int probe_com = 5;
constexpr std::uint8_t read_memory = 0x32;
constexpr std::uint8_t read_large_memory = 0x41;
// A command whose reply the library waits for up to a minute (the long
// wait), reading again and again.
constexpr std::uint8_t target_connect = 0xD6;
constexpr int long_wait_ms = 60000;

// A download's blocks: the first (byte 6 is 0x55) and the last (0xAA) are
// answered; a probe newer than 1.3.1 answers no block between them on TCP
// and serial (the library streams them and answers them itself), an older
// one, or one on USB, answers every block.
constexpr std::uint8_t download = command::download_application;
constexpr std::uint8_t first_block = 0x55;
constexpr std::uint8_t last_block = 0xAA;

// The requests the front-end makes, with the request's number in bytes 3 to
// 6 (a download block's in 7 to 10, behind the block's kind): their sizes,
// and the length of their replies. A download block's size is known once
// its length bytes are there (0 before), and has 3 bytes more when the
// probe is of version 2 or more or on USB (`extra`).
std::size_t request_size(const Bytes& in, bool extra) {
    switch (in[1]) {
        case read_memory:
            return 9;
        case read_large_memory:
            return 11;
        case target_connect:
            return 8;
        case download:
            return in.size() < 13 ? 0 : (static_cast<std::size_t>(in[11]) << 8 | in[12]) + 13u + (extra ? 3u : 0u);
        default:
            return 3;
    }
}
std::size_t reply_length(const std::uint8_t* request) {
    if (request[1] == read_large_memory) return (static_cast<std::size_t>(request[8]) << 8 | request[9]) + 11u;
    if (request[1] == target_connect) return 1000;
    if (request[1] == download) return 6;
    return request[7] + 6u;
}
bool numbered(std::uint8_t code) {
    return code == read_memory || code == read_large_memory || code == target_connect || code == download;
}
std::uint32_t number_of(const std::uint8_t* request) {
    const std::size_t at = request[1] == download ? 7 : 3;
    return static_cast<std::uint32_t>(request[at]) << 24 | static_cast<std::uint32_t>(request[at + 1]) << 16 |
           static_cast<std::uint32_t>(request[at + 2]) << 8 | request[at + 3];
}

// The library's fixed limits as the run waits them, in percent (the fuzz
// target runs them at a tenth); every time of the scenario that is measured
// against them goes with them. The linger of the reply hand-over is no
// limit and stays as it is.
int scale_percent = 100;
int scaled(int ms) { return ms * scale_percent / 100; }

// The scenario's own generator (the scheduler has its own).
class Random : public probelink::testing::SeededRandom {
public:
    explicit Random(std::uint64_t seed) : SeededRandom(seed, 0x9E3779B97F4A7C15ull, 0x632BE59BD9B4E019ull) {}
};

// What the probe does with one request.
// `held`: the reply is kept back and sent together with the next one, in one
// write, as a probe behind a buffering bridge may do.
enum class Act { answer, late, silent, too_long, too_short, reset, close, stop_reading, flood, held };

const char* act_name(Act a) {
    switch (a) {
        case Act::answer:
            return "answer";
        case Act::late:
            return "late";
        case Act::silent:
            return "silent";
        case Act::too_long:
            return "too long";
        case Act::too_short:
            return "too short";
        case Act::reset:
            return "reset";
        case Act::close:
            return "close";
        case Act::stop_reading:
            return "stop reading";
        case Act::flood:
            return "flood";
        case Act::held:
            return "held";
    }
    return "?";
}

struct Plan {
    Act act = Act::answer;
    int pieces = 1;
    int delay_ms = 0;           // before the first piece
    int pause_ms = 0;           // between pieces
    bool flood_behind = false;  // a flood comes after the reply, not ahead of it
    // Too long: the bytes too many look like a reply's head (a frame marker
    // and another code), in the same write as the reply's last piece, so
    // that they are there before the next request.
    bool head_behind = false;
    bool long_wait = false;  // the request is a target_connect
    std::uint8_t block = 0;  // of a download: first_block, last_block, another kind, or 0 (no download)
};

// Marker, code, 0, result 0, the request's number, filler, check byte: at
// least 9 bytes (the reads ask for 4 and more). A download block's reply has
// 6: marker, code, 0, result 0, the low bits of the number, check byte.
Bytes reply_for(std::uint32_t number, std::uint8_t code, std::size_t length) {
    if (code == download) {
        Bytes r = {0x55, download, 0, 0, static_cast<std::uint8_t>(number & 0x3F), 0};
        r[5] = frame_checksum(r.data() + 1, 4);
        return r;
    }
    length = std::max<std::size_t>(length, 9);
    Bytes r(length);
    for (std::size_t i = 0; i < length; ++i) r[i] = static_cast<std::uint8_t>((number * 7 + i) & 0x3F);  // no marker
    r[0] = 0x55;
    r[1] = code;
    r[2] = 0;
    r[3] = 0;
    for (int k = 0; k < 4; ++k) r[4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(number >> (24 - 8 * k));
    r[length - 1] = frame_checksum(r.data() + 1, static_cast<std::int32_t>(length - 2));
    return r;
}

// Whether `r` is the very reply that reply_for makes, byte for byte (without
// making it: every exchange checks one).
bool is_reply_for(const std::uint8_t* r, std::uint32_t number, std::uint8_t code, std::size_t length) {
    if (code == download) {
        const Bytes own = reply_for(number, code, length);
        return std::equal(own.begin(), own.end(), r);
    }
    length = std::max<std::size_t>(length, 9);
    if (r[0] != 0x55 || r[1] != code || r[2] != 0 || r[3] != 0) return false;
    for (int k = 0; k < 4; ++k) {
        if (r[4 + static_cast<std::size_t>(k)] != static_cast<std::uint8_t>(number >> (24 - 8 * k))) return false;
    }
    for (std::size_t i = 8; i + 1 < length; ++i) {
        if (r[i] != static_cast<std::uint8_t>((number * 7 + i) & 0x3F)) return false;
    }
    return r[length - 1] == frame_checksum(r + 1, static_cast<std::int32_t>(length - 2));
}

// Bytes that are no reply: neither a frame marker nor a command code in use.
// Behind a marker (a reply's check byte may be one) a code would pass for a
// reply's header; once a lost reply has put the stream out of step, the
// library could take such a header for the next reply, a limit that the
// README states and that replies without a sequence number cannot avoid.
Bytes noise(Random& r, std::size_t n) {
    static const auto usable = [] {
        std::array<bool, 256> u{};
        for (int x = 0; x < 256; ++x) {
            const auto b = static_cast<std::uint8_t>(x);
            u[b] = !is_frame_marker(b) && b != 0x01 && !numbered(b);
        }
        return u;
    }();
    Bytes b(n);
    std::size_t k = 0;
    while (k < n) {
        // Four bytes from each number: floods are thousands of bytes.
        std::uint32_t v = r.next();
        for (int j = 0; j < 4 && k < n; ++j, v >>= 8) {
            const auto x = static_cast<std::uint8_t>(v);
            if (usable[x]) b[k++] = x;
        }
    }
    return b;
}

// The probe and what it sent, shared by its threads and the front-end's.
struct Probe {
    Random random;
    std::map<std::uint32_t, Plan> plans;  // by request number
    std::uint32_t requests_seen = 0;
    std::uint32_t reads_done = 0;  // numbered requests answered, every write for them made
    std::uint8_t version[3] = {1, 1, 1};  // major, minor, patch, in its get_version replies
    bool usb = false;

    explicit Probe(std::uint64_t seed) : random(seed ^ 0xA5A5A5A5u) {}

    bool newer_than_1_3_1() const {
        if (version[0] != 1) return version[0] > 1;
        if (version[1] != 3) return version[1] > 3;
        return version[2] > 1;
    }
    // The library streams a download's middle blocks: none is answered.
    bool streams() const { return newer_than_1_3_1() && !usb; }

    // A connection ends with a reset or an orderly close, a serial line with
    // the adapter unplugged.
    static void vanish(SimConnection& c, Act act) {
        if (act == Act::reset) {
            SimNetwork::instance().probe_reset(c);
        } else {
            SimNetwork::instance().probe_close(c);
        }
    }
    static void vanish(SimLine& line, Act) { SimNetwork::instance().line_gone(line); }
    static void vanish(SimUsbSession& s, Act) { SimNetwork::instance().usb_gone(s); }
    static void set_window(SimConnection& c, std::ptrdiff_t window) {
        SimNetwork::instance().probe_set_window(c, window);
    }
    static void set_window(SimLine&, std::ptrdiff_t) {}  // no flow control on the line
    // On USB a probe that stops reading holds the driver's writes: it does
    // so after its reply, so that the next request's write waits.
    static void set_window(SimUsbSession& s, std::ptrdiff_t window) {
        SimNetwork::instance().usb_stall(s, window == 0);
    }
    static bool stops_after_reply(const SimConnection&) { return false; }
    static bool stops_after_reply(const SimLine&) { return false; }
    static bool stops_after_reply(const SimUsbSession&) { return true; }

    template <typename End>
    void serve(std::shared_ptr<End> c) {
        SimNetwork& net = SimNetwork::instance();
        Bytes in;
        Bytes held;  // replies kept back, sent ahead of the next write on this connection
        for (;;) {
            std::uint8_t buffer[64];
            const int n = net.probe_read(*c, buffer, sizeof buffer, SimClock::now() + Millis(600000));
            if (n < 0) return;
            in.insert(in.end(), buffer, buffer + n);
            // Requests are the reads and get_version; anything else (the
            // connect's and the disconnect's bytes) is skipped.
            while (!in.empty()) {
                if (in[0] != 0x55) {
                    in.erase(in.begin());
                    continue;
                }
                if (in.size() < 2) break;
                const std::size_t size = request_size(in, version[0] >= 2 || usb);
                if (size == 0 || in.size() < size) break;
                const Bytes request(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
                in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(size));
                const bool more = answer(*c, request, held);
                if (numbered(request[1])) ++reads_done;
                if (!more) return;
            }
        }
    }

    template <typename End>
    void stop_reading_a_while(End& c) {
        set_window(c, 0);
        sim_sleep_until(SimClock::now() + Millis(scaled(random.in(100, 12000))), "probe pause");
        set_window(c, -1);
    }

    // False when the connection is over.
    template <typename End>
    bool answer(End& c, const Bytes& request, Bytes& held) {
        SimNetwork& net = SimNetwork::instance();
        ++requests_seen;
        if (!numbered(request[1])) {
            Bytes v(15, 0x01);
            v[0] = 0x55;
            v[1] = request[1];
            v[2] = 0;
            v[3] = 0;
            std::copy_n(version, 3, v.begin() + 4);
            v[7] = 0;
            v[14] = frame_checksum(v.data() + 1, 13);
            return net.probe_write(c, v.data(), v.size());
        }
        const std::uint32_t number = number_of(request.data());
        if (request[1] == download && request[6] != first_block && request[6] != last_block && streams())
            return true;
        const Plan plan = plans[number];
        const Bytes reply = reply_for(number, request[1], reply_length(request.data()));
        const auto sleep_ms = [](int ms) {
            if (ms > 0) sim_sleep_until(SimClock::now() + Millis(ms), "probe pause");
        };
        // Every write of the reply, and of bytes ahead of it, carries what was
        // kept back first.
        const auto write = [&](const std::uint8_t* bytes, std::size_t count) {
            Bytes out;
            out.swap(held);
            out.insert(out.end(), bytes, bytes + count);
            return net.probe_write(c, out.data(), out.size());
        };
        if (plan.act == Act::held) {
            held.insert(held.end(), reply.begin(), reply.end());
            return true;
        }
        sleep_ms(plan.delay_ms);
        switch (plan.act) {
            case Act::silent:
                return true;
            case Act::reset:
            case Act::close:
                write(reply.data(), reply.size() / (plan.act == Act::reset ? 2 : 3));
                vanish(c, plan.act);
                return false;
            case Act::too_short:
                return write(reply.data(), reply.size() - 3);
            case Act::stop_reading:
                if (!stops_after_reply(c)) stop_reading_a_while(c);
                break;
            case Act::flood:
                if (!plan.flood_behind) {
                    const Bytes junk = noise(random, static_cast<std::size_t>(random.in(4000, 9000)));
                    if (!write(junk.data(), junk.size())) return false;
                }
                break;
            default:
                break;
        }
        const std::size_t pieces = static_cast<std::size_t>(std::max(1, plan.pieces));
        for (std::size_t p = 0; p < pieces; ++p) {
            const std::size_t from = reply.size() * p / pieces;
            const std::size_t to = reply.size() * (p + 1) / pieces;
            if (p > 0) sleep_ms(plan.pause_ms);
            Bytes piece(reply.begin() + static_cast<std::ptrdiff_t>(from),
                        reply.begin() + static_cast<std::ptrdiff_t>(to));
            if (p + 1 == pieces && plan.act == Act::too_long && plan.head_behind)
                piece.insert(piece.end(), {0x55, 0x00, 0x00});
            if (!write(piece.data(), piece.size())) return false;
        }
        if (plan.act == Act::stop_reading && stops_after_reply(c)) stop_reading_a_while(c);
        if ((plan.act == Act::too_long && !plan.head_behind) || (plan.act == Act::flood && plan.flood_behind)) {
            const Bytes extra = noise(
                random, static_cast<std::size_t>(plan.act == Act::flood ? random.in(4000, 9000) : random.in(1, 40)));
            net.probe_write(c, extra.data(), extra.size());
        }
        return true;
    }
};

std::int32_t call(Bytes& packet, std::uint8_t* reply) { return do_command(packet.data(), reply); }

// The first byte of buffer[from, size) that is not the 0xCC it was filled
// with, or `size`. A word at a time: every exchange checks all 8 KiB.
std::size_t first_written(const std::uint8_t* buffer, std::size_t from, std::size_t size) {
    constexpr std::uint64_t filled = 0xCCCCCCCCCCCCCCCCull;
    std::size_t k = from;
    for (; k + 8 <= size; k += 8) {
        std::uint64_t word;
        std::memcpy(&word, buffer + k, 8);
        if (word != filled) break;
    }
    for (; k < size; ++k) {
        if (buffer[k] != 0xCC) return k;
    }
    return size;
}

// The steps of the scenario, for a failure's report: kept as they are and
// put into words only for one.
struct Step {
    int exchange;
    std::uint8_t code;
    std::size_t length;
    Plan plan;
    std::int32_t result;
    long long took_ms;
    long long at_ms;
};
std::vector<Step> steps;

void print_steps() {
    for (const Step& s : steps) {
        const Plan& p = s.plan;
        std::printf("  exchange %d: %s of %zu bytes, probe %s%s in %d pieces after %d ms, pause %d ms: gave %d after "
                    "%lld ms at %lld ms\n",
                    s.exchange, s.code == read_memory        ? "read_memory"
                    : s.code == target_connect ? "Target connect"
                    : s.code == download       ? "Download application block"
                                               : "read_large_memory", s.length,
                    act_name(p.act), p.act == Act::flood ? (p.flood_behind ? " (behind)" : " (ahead)") : "",
                    p.pieces, p.delay_ms, p.pause_ms, static_cast<int>(s.result), s.took_ms, s.at_ms);
    }
}

// Over all seeds of a run, for the summary.
struct Totals {
    std::uint64_t exchanges = 0;
    std::uint64_t answered = 0;  // gave 0
    std::uint64_t reconnects = 0;
    std::uint64_t serial = 0;
    std::uint64_t usb = 0;
    std::uint64_t blocks = 0;    // of downloads
    std::uint64_t streamed = 0;  // of those, streamed by the library
    SimClock::duration simulated{};
} totals;

Bytes connect_packet(const std::string& text) {
    Bytes p(std::max<std::size_t>(text.size() + 2, 8), 0);
    std::memcpy(p.data() + 1, text.data(), text.size());
    return p;
}

// The front-end's steps; the first failure found, or empty.
std::string scenario(std::uint64_t seed, int most_exchanges) {
    Random random(seed);
    SocketRules rules;
    rules.unread_unknown = random.percent(30);
    rules.partial_receives = random.percent(70);
    SimNetwork& net = SimNetwork::instance();
    net.reset_all(rules, seed);
    auto probe = std::make_shared<Probe>(seed);
    const int link_roll = random.in(0, 99);
    const bool serial = link_roll >= 40 && link_roll < 80;
    const bool usb = link_roll >= 80;
    if (serial) ++totals.serial;
    if (usb) ++totals.usb;
    // The probe's version: older and newer than the download stream's 1.3.1,
    // and of the major 2 (its downloads' blocks are 3 bytes longer).
    static constexpr std::uint8_t versions[][3] = {{1, 2, 0}, {1, 3, 1}, {1, 3, 2}, {1, 4, 0}, {2, 0, 0}, {2, 1, 3}};
    std::copy_n(versions[random.in(0, 5)], 3, probe->version);
    probe->usb = usb;
    if (usb) {
        net.usb_probe(
            [probe](std::shared_ptr<SimUsbSession> s) { sim_spawn([probe, s] { probe->serve(s); }, "probe"); });
    } else if (serial) {
        net.serial_line(probe_com, [probe](std::shared_ptr<SimLine> line) {
            sim_spawn([probe, line] { probe->serve(line); }, "probe");
        });
    } else {
        net.listen(probe_port,
                   [probe](std::shared_ptr<SimConnection> c) { sim_spawn([probe, c] { probe->serve(c); }, "probe"); });
    }

    const int exchanges = random.in(std::min(5, most_exchanges), most_exchanges);
    int download_left = 0;
    for (int i = 0; i < exchanges; ++i) {
        Plan p;
        const int roll = random.in(0, 99);
        p.act = roll < 60   ? Act::answer
                : roll < 68 ? Act::late
                : roll < 73 ? Act::silent
                : roll < 80 ? Act::too_long
                : roll < 84 ? Act::too_short
                : roll < 87 ? Act::reset
                : roll < 90 ? Act::close
                : roll < 93 ? Act::stop_reading
                : roll < 96 ? Act::flood
                            : Act::held;
        p.pieces = random.percent(50) ? 1 : random.in(2, 6);
        // A USB reply is one transfer.
        if (usb) p.pieces = 1;
        p.pause_ms = p.pieces > 1 ? scaled(random.in(0, 200)) : 0;
        // A late reply comes just after the wait, or long after it.
        // Often at once: the reply then comes in the same instant as the
        // exchange's first wait, while the link changes hands.
        p.delay_ms = scaled(p.act != Act::late   ? (random.percent(30) ? 0 : random.in(1, 300))
                            : random.percent(50) ? (serial || usb ? 6000 : 3000) + random.in(50, 500)
                                                 : random.in(3100, 9000));
        p.flood_behind = random.percent(50);
        // Not on USB: there each request's one read takes what waits, so
        // such bytes are read only with a later request, and there they are
        // the known limit of the fault table (a wrong-code header counts as
        // the oldest late reply, whose own bytes are left for the next
        // command of its code). Found by sim_fuzz.
        p.head_behind = random.percent(50) && !usb;
        // A download now and then: its first block, up to four more, and
        // its last. The blocks that the library streams are no exchange of
        // the probe's: they are sent, never answered.
        if (download_left == 0 && i + 1 < exchanges && random.percent(4)) download_left = random.in(2, 6);
        if (download_left > 0) {
            const std::uint8_t before = i > 0 ? probe->plans[static_cast<std::uint32_t>(i - 1)].block : 0;
            const std::uint8_t kind = before == 0 || before == last_block              ? first_block
                                      : download_left == 1 || i + 1 == exchanges ? last_block
                                                                                 : static_cast<std::uint8_t>(random.in(0x01, 0x50));
            if (kind != first_block && kind != last_block && probe->streams()) p = Plan{};
            p.block = kind;
            download_left = kind == last_block ? 0 : download_left - 1;
        } else {
            // One in twenty of the rest is a command of the long wait:
            // answered within its minute (often long after a read's wait),
            // or after it.
            p.long_wait = random.percent(5);
            if (p.long_wait && p.act == Act::late) {
                p.delay_ms = scaled(long_wait_ms + random.in(50, 5000));
            } else if (p.long_wait && p.act == Act::answer && random.percent(60)) {
                p.delay_ms = scaled(random.in(3100, long_wait_ms - 1000));
            }
        }
        probe->plans[static_cast<std::uint32_t>(i)] = p;
    }

    const std::string text = usb      ? std::string(random.percent(50) ? "USB" : "USB=QIRA")
                             : serial ? "COM" + std::to_string(probe_com) + ",115200"
                                      : "xx127.0.0.1:" + std::to_string(probe_port);
    // A read waits 3 s on TCP and 6 s on serial, a TCP send at most 10 s
    // more, the gather before a request 100 ms.
    // On USB the send waits at most 3 s for the receive thread to write the
    // request, and the read 6 s.
    const int longest_read = usb ? 3000 + 6000 : serial ? 6000 + 100 : 13100;
    const Millis bound = Millis(scaled(longest_read) + 500);
    // The long wait reads on until its minute is over, and its last read may
    // have begun just before.
    const Millis long_bound = Millis(scaled(long_wait_ms + longest_read) + 500);
    std::string failure;
    const auto fail = [&](int i, const std::string& what) {
        if (failure.empty()) {
            const Plan& p = probe->plans[static_cast<std::uint32_t>(i)];
            failure = std::string(usb ? "usb" : serial ? "serial" : "tcp") + ", exchange " + std::to_string(i) + " (" +
                      act_name(p.act) + ", " + std::to_string(p.pieces) + " pieces, delay " +
                      std::to_string(p.delay_ms) + " ms, pause " + std::to_string(p.pause_ms) + " ms): " + what;
        }
    };
    Bytes connect = connect_packet(text);
    std::int32_t c = call(connect, nullptr);
    if (c != 0) return "the connect gave " + std::to_string(c);
    static std::uint8_t reply[8192];
    // After each connect, as a front-end does: the probe's version, which
    // the library keeps (its download rules depend on it).
    const auto ask_version = [&](int i) {
        Bytes version = {0x55, 0x01, 0x00, 0, 0, 0, 0, 0};
        const std::int32_t r = call(version, reply);
        const std::uint32_t word = static_cast<std::uint32_t>(probe->version[0]) |
                                   static_cast<std::uint32_t>(probe->version[1]) << 8 |
                                   static_cast<std::uint32_t>(probe->version[2]) << 16;
        if (r != 0 || link_state().probe_version.word != word)
            fail(i, "get_version gave " + std::to_string(r) + ", version " +
                        std::to_string(link_state().probe_version.word) + " for " + std::to_string(word));
    };
    ask_version(0);

    // Whether every reply since the connect came whole and in time: the
    // stream is in step, and a reply that comes in time must be taken. (A
    // late, short or missing reply may leave the replies behind it to the
    // same command given up, until the next connect.)
    bool in_step = true;
    // In step but for a late reply: once it has all come before the next
    // request, it is dropped as owed and the stream is in step again.
    bool late_in_step = false;
    bool logging = false;
    const auto switch_log = [&](int i) {
        // The log on or off between exchanges: answered by the library
        // itself, with a status of 0 (its file is in the module's folder).
        Bytes packet = {0x55, command::log_control, static_cast<std::uint8_t>(logging ? 3 : 1), 0, 0, 0, 0, 0};
        std::uint8_t answer[8] = {};
        const std::int32_t r = call(packet, answer);
        if (r != 0 || answer[3] != 0)
            fail(i, std::string("the log ") + (logging ? "off" : "on") + " gave " + std::to_string(r) + ", status " +
                        std::to_string(answer[3]));
        logging = !logging;
    };
    for (int i = 0; i < exchanges && failure.empty(); ++i) {
        if (late_in_step && probe->reads_done == static_cast<std::uint32_t>(i)) in_step = true;
        late_in_step = false;
        if (random.percent(3)) switch_log(i);
        // Now and then a connect over the open link, which the library
        // closes first.
        if (random.percent(2)) {
            c = call(connect, nullptr);
            ++totals.reconnects;
            if (c != 0) fail(i, "a connect over the open link gave " + std::to_string(c));
            ask_version(i);
            in_step = true;
        }
        const Plan& plan = probe->plans[static_cast<std::uint32_t>(i)];
        const bool long_wait = plan.long_wait;
        // A block of a download that the library streams: sent, answered by
        // the library itself.
        const bool streamed = plan.block != 0 && plan.block != first_block && plan.block != last_block &&
                              probe->streams();
        // Mostly short reads; now and then one of about the ring's size.
        Bytes request;
        if (plan.block != 0) {
            const int n = random.in(8, 600);
            request.assign(static_cast<std::size_t>(13 + n + 3), 0x11);
            request[0] = 0x55;
            request[1] = download;
            request[2] = request[3] = request[4] = request[5] = 0;
            request[6] = plan.block;
            request[11] = static_cast<std::uint8_t>(n >> 8);
            request[12] = static_cast<std::uint8_t>(n);
        } else if (long_wait) {
            request = {0x55, target_connect, 0, 0, 0, 0, 0, 0};
        } else if (random.percent(85)) {
            request = {0x55, read_memory, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(random.in(4, 120)), 0};
        } else {
            // About the ring's size, and often exactly at its edge: replies
            // of 4,093 to 4,097 bytes.
            const int n = random.percent(50) ? random.in(4082, 4086) : random.in(3000, 4600);
            request = {0x55,
                       read_large_memory,
                       0,
                       0,
                       0,
                       0,
                       0,
                       0,
                       static_cast<std::uint8_t>(n >> 8),
                       static_cast<std::uint8_t>(n),
                       0};
        }
        const std::size_t at = plan.block != 0 ? 7 : 3;
        for (int k = 0; k < 4; ++k)
            request[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(i >> (24 - 8 * k));
        std::memset(reply, 0xCC, sizeof reply);
        const SimClock::time_point start = SimClock::now();
        const std::int32_t r = call(request, reply);
        ++totals.exchanges;
        if (r == 0) ++totals.answered;
        const auto took = std::chrono::duration_cast<Millis>(SimClock::now() - start);
        const std::size_t length = reply_length(request.data());
        if (const std::size_t k = first_written(reply, length, sizeof reply); k < sizeof reply)
            fail(i, "a byte written past the reply's length, at " + std::to_string(k));
        const Act act = probe->plans[static_cast<std::uint32_t>(i)].act;
        // On USB the one read of each request takes the first transfer that
        // waits: bytes too many, a flood or a reply kept back are what the
        // next request's read takes first.
        // And its buffer holds 4,096 bytes: of a longer reply the rest stays.
        const bool whole = (act == Act::answer || (!usb && (act == Act::too_long || act == Act::flood))) &&
                           (!usb || length <= 4096);
        steps.push_back({i, request[1], length, probe->plans[static_cast<std::uint32_t>(i)], r,
                         static_cast<long long>(took.count()),
                         static_cast<long long>(std::chrono::duration_cast<Millis>(start.time_since_epoch()).count())});
        if (plan.block != 0) ++totals.blocks;
        if (streamed) ++totals.streamed;
        if (streamed) {
            // Sent, and answered at once by the library with the block's
            // head; the probe answers nothing, so the stream's step is as it
            // was. A link that has failed gives -88.
            if (r != 0 && !(r == PROBELINK_NO_REPLY && link_state().link_up == 0))
                fail(i, "a streamed block gave " + std::to_string(r) + " with the link up");
            if (r == 0 && !(std::equal(request.begin(), request.begin() + 3, reply) && reply[3] == 0 &&
                            std::equal(request.begin() + 4, request.begin() + 6, reply + 4)))
                fail(i, "a streamed block gave 0 with another head");
            if (took > bound) fail(i, "a streamed block took " + std::to_string(took.count()) + " ms");
        }
        // A USB send that the receive thread has not written within its 3 s
        // (the thread waits in a driver read for a reply that has not come)
        // gives -1.
        if (!streamed) {
        if (r != 0 && r != PROBELINK_NO_REPLY && !(usb && r == PROBELINK_FAILED)) fail(i, "gave " + std::to_string(r));
        if (r != 0 && in_step && whole) fail(i, "a reply that came in time gave " + std::to_string(r));
        if (r == 0 && in_step && whole) {
            // It is taken as soon as its last byte is there: the probe's
            // delay and pauses, the gather before the request (100 ms at
            // most) and a little more.
            const Plan& p = probe->plans[static_cast<std::uint32_t>(i)];
            const Millis due(p.delay_ms + p.pause_ms * (p.pieces - 1) + scaled(100) + 50);
            if (took > due)
                fail(i, "a reply that came in time was taken only after " + std::to_string(took.count()) + " ms");
        }
        // A reply kept back comes ahead of the next one: still in step.
        if (!whole && (act != Act::held || usb)) {
            late_in_step = in_step && act == Act::late && (!usb || length <= 4096);
            in_step = false;
        }
        if (took > (long_wait ? long_bound : bound)) fail(i, "took " + std::to_string(took.count()) + " ms");
        if (r == 0) {
            if (!is_reply_for(reply, static_cast<std::uint32_t>(i), request[1], length))
                fail(i, "gave 0 with another reply (" + std::to_string(reply[4]) + " " + std::to_string(reply[5]) +
                            " " + std::to_string(reply[6]) + " " + std::to_string(reply[7]) + ")");
        }
        }
        if (act == Act::reset || act == Act::close || link_state().link_up == 0) {
            Bytes close = {0x01, 0, 0, 0, 0, 0, 0, 0};
            call(close, nullptr);
            ++totals.reconnects;
            c = call(connect, nullptr);
            if (c != 0) fail(i, "the connect after it gave " + std::to_string(c));
            ask_version(i);
            in_step = true;
        }
        // Back to back, a short gap, or a while idle (the receive thread then
        // reads on into the ring).
        // A front-end that got no reply often waits a while before it tries
        // again.
        const int gap = r != 0 && random.percent(50) ? 95 : random.in(0, 99);
        if (gap >= 70)
            sim_sleep_until(SimClock::now() + Millis(scaled(gap < 92 ? random.in(0, 50) : random.in(100, 2000))),
                            "front-end gap");
    }
    // A log left on would go on into the next run.
    if (logging) switch_log(exchanges);
    Bytes close = {0x01, 0, 0, 0, 0, 0, 0, 0};
    call(close, nullptr);
    if (failure.empty() && link_state().receive_thread_handle != nullptr)
        failure = "a receive thread after the disconnect";
    if (failure.empty() && reply_ring().state().count != 0) failure = "bytes in the ring after the disconnect";
    return failure;
}

#ifndef SIMULATOR_FUZZ
int run_seed(std::uint64_t seed, bool verbose) {
    Options options;
    options.spurious_wake_percent = 5;
    options.trace_lines = std::getenv("SIM_TRACE") ? 100000 : 64;
    // Odd seeds schedule by random priorities, which starve one thread for
    // long stretches; even seeds choose uniformly at every point.
    if (seed % 2 == 1) options.priority_drop_permille = 2;
    Scheduler scheduler(seed, options);
    steps.clear();
    std::string failure;
    const Result result = scheduler.run([&] { failure = scenario(seed, 30); });
    totals.simulated += result.end_time;
    if (result.ok && failure.empty()) return 0;
    std::printf("simulator: seed %llu: %s\n", static_cast<unsigned long long>(seed),
                !result.ok ? result.failure.c_str() : failure.c_str());
    if (verbose) {
        std::printf("%s", result.trace.c_str());
        print_steps();
    }
    std::printf("simulator: replay with --seed %llu\n", static_cast<unsigned long long>(seed));
    return 1;
}
#endif

void set_up_once() {
    static const bool done = [] {
        // The module's folder, where the log goes: on a memory file system
        // when there is one. A run killed before its exit leaves its folder;
        // those of processes that are gone are removed here.
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        const std::string prefix = "probelink-simulator-";
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(base, ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind(prefix, 0) != 0) continue;
            const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
            if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                std::filesystem::remove_all(entry.path(), ignored);
        }
        const std::string dir = std::string(base) + "/" + prefix + std::to_string(::getpid());
        std::filesystem::create_directories(dir);
        probelink::set_module_path_for_tests((dir + "/probelink-module").c_str());
        // The simulated USB probe's driver, in the module's folder under the
        // driver's name, where the library looks first. Held open here, so
        // that the library's load and unload at each USB connect and
        // disconnect only count it.
        const std::string driver = dir + "/" + probelink::usb_driver_file();
        std::filesystem::create_symlink(SIM_USB_DRIVER, driver, ignored);
        if (::dlopen(driver.c_str(), RTLD_NOW | RTLD_LOCAL) == nullptr) {
            std::fprintf(stderr, "simulator: the simulated USB driver %s does not load: %s\n", driver.c_str(),
                         ::dlerror());
            std::exit(2);
        }
        static std::string made;
        made = dir;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return true;
    }();
    (void)done;
}

// One input of the fuzz target: its first 8 bytes the scenario's seed, the
// rest the scheduler's choices, the library's limits at a tenth. 0 when it
// passes; else its report is printed (with the last `trace_lines` decisions).
int run_input(const std::uint8_t* data, std::size_t size, std::size_t trace_lines) {
    static const bool scaled_once = [] {
        scale_percent = 10;
        probelink::set_time_scale_for_tests(scale_percent);
        return true;
    }();
    (void)scaled_once;
    std::uint64_t seed = 0;
    for (std::size_t i = 0; i < 8 && i < size; ++i) seed |= static_cast<std::uint64_t>(data[i]) << (8 * i);
    const std::size_t skip = std::min<std::size_t>(size, 8);
    Options options;
    options.spurious_wake_percent = 5;
    options.trace_lines = trace_lines;
    if (seed % 2 == 1) options.priority_drop_permille = 2;
    Scheduler scheduler(data + skip, size - skip, options);
    steps.clear();
    std::string failure;
    const Result result = scheduler.run([&] { failure = scenario(seed, 12); });
    if (result.ok && failure.empty()) return 0;
    std::printf("sim_fuzz: seed %llu: %s\n%s", static_cast<unsigned long long>(seed),
                !result.ok ? result.failure.c_str() : failure.c_str(), result.trace.c_str());
    print_steps();
    return 1;
}

}  // namespace
}  // namespace probelink::simulation

#ifdef SIMULATOR_FUZZ

// The fuzz target: the input's first 8 bytes are the scenario's seed, the
// rest the scheduler's choices, so that one input is one path. A scenario
// of up to 12 exchanges, with the library's limits at a tenth: while a
// caller waits for a reply the receive thread looks at the link every 10 ms
// (the linger), and at full limits those looks are most of an input's
// scheduling points. The simulator's seeds run the limits as they are. A
// failure aborts, with the scenario's report; `simulator --input FILE`
// replays it with the whole schedule.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace probelink::simulation;
    set_up_once();
    if (run_input(data, size, 32) == 0) return 0;
    std::fflush(stdout);
    std::abort();
}

#else

int main(int argc, char** argv) {
    using namespace probelink::simulation;
    set_up_once();
    if (argc == 3 && std::strcmp(argv[1], "--seed") == 0) return run_seed(std::strtoull(argv[2], nullptr, 10), true);
    if (argc == 3 && std::strcmp(argv[1], "--input") == 0) {
        // An input of sim_fuzz (a finding, say), replayed with the whole
        // schedule.
        std::FILE* f = std::fopen(argv[2], "rb");
        if (f == nullptr) {
            std::fprintf(stderr, "simulator: cannot read %s\n", argv[2]);
            return 2;
        }
        std::vector<std::uint8_t> input;
        for (int ch; (ch = std::fgetc(f)) != EOF;) input.push_back(static_cast<std::uint8_t>(ch));
        std::fclose(f);
        const int r = run_input(input.data(), input.size(), 100000);
        if (r == 0) std::printf("simulator: the input passes\n");
        return r;
    }
    if (argc == 4 && std::strcmp(argv[1], "--seeds") == 0) {
        const std::uint64_t from = std::strtoull(argv[2], nullptr, 10);
        const std::uint64_t count = std::strtoull(argv[3], nullptr, 10);
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t s = from; s < from + count; ++s) {
            if (run_seed(s, false) != 0) return 1;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf(
            "simulator: %llu seeds from %llu passed in %.1f s (%llu on serial, %llu on USB): %llu exchanges, "
            "%llu answered, %llu download blocks (%llu streamed), "
            "%llu reconnects, %.0f s of simulated time\n",
            static_cast<unsigned long long>(count), static_cast<unsigned long long>(from), seconds,
            static_cast<unsigned long long>(totals.serial), static_cast<unsigned long long>(totals.usb),
            static_cast<unsigned long long>(totals.exchanges),
            static_cast<unsigned long long>(totals.answered), static_cast<unsigned long long>(totals.blocks),
            static_cast<unsigned long long>(totals.streamed), static_cast<unsigned long long>(totals.reconnects),
            std::chrono::duration<double>(totals.simulated).count());
        return 0;
    }
    std::fprintf(stderr, "usage: simulator --seed N | --seeds FROM COUNT | --input FILE\n");
    return 2;
}

#endif
