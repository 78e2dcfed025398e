// Front-end steps for a given time through the built library, loaded by path
// as a front-end loads it, against the chaos probe (probelink-sim's virtual
// probe with a seed) hosted in this process: so that every step can be
// checked against the probe's own record of what it sent for which request,
// and so that the probe's descriptors and threads count with the library's
// (the probe must not leak either).
//
//   chaos_soak LIBRARY LINK SECONDS SEED
//
// LINK: "tcp" (the probe on loopback) or "serial" (natively a pseudo-terminal
// pair, as COM26 through PROBELINK_COM26; on Windows the COM port pair of
// PROBELINK_TEST_COM, the library's, and PROBELINK_TEST_PEER_COM, the
// probe's, as tests/wine/com_pair.sh sets them).
//
// The steps, drawn from SEED: connect (then get_version), read_memory of 4 to
// 127 bytes at an address that numbers the step, get_version, Read CP
// Register, stop_target, set_speed, Cach Clean Code Address; now and then a
// disconnect and a connect again; and a disconnect and a connect again
// whenever the probe has reset or closed the connection. Every step fails
// when
// - it gives a result that the README does not document for it (probe
//   packets: 0 or -88; the connect: 0, or the link's failure code; the
//   disconnect: 0);
// - it gives 0 with any reply but the one the probe says it sent, whole,
//   for that very request;
// - it takes longer than its limit plus a second (probe packets: the reply
//   wait, 3 s on TCP, 6 s on serial; the connect: 7 s on TCP, 2 s of settle
//   plus 1 s and the wait of the service echo on serial; the disconnect: 1 s).
// At the end, as the soak does, the descriptors (handles), threads and
// resident memory must be what they were after the warm-up (a tenth of the
// run, at most 20 s), resident memory within a slack.
//
// The same SEED makes the probe make the same choices, request by request,
// and the steps come in the same order; when the library's receive thread
// and the probe's thread run is the system's, so a replay may take a few
// runs to meet the same bytes at the same moment.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
// winsock2.h before windows.h, which would bring in the old socket header.
#include <winsock2.h>
//
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "probelink/probelink.h"
#include "support/process_counts.h"
#include "support/seeded_random.h"
#include "virtual_probe.h"

namespace {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;
using probelink::sim::Bytes;
using probelink::sim::ChaosFault;
using probelink::sim::ChaosRecord;

using Counts = probelink::testing::ProcessCounts;

#ifdef _WIN32

using Library = HMODULE;
Library load(const char* path) { return LoadLibraryA(path); }
void* symbol(Library l, const char* name) { return reinterpret_cast<void*>(GetProcAddress(l, name)); }

#else

using Library = void*;
Library load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* symbol(Library l, const char* name) { return dlsym(l, name); }

#endif

// The front-end's steps, by the seed.
class Random : public probelink::testing::SeededRandom {
public:
    explicit Random(std::uint64_t seed) : SeededRandom(seed, 0xD1B54A32D192ED03ull, 7) {}
};

// A probe packet of the steps: its bytes (at least 8, as the library reads),
// how many of them are sent, and its reply length.
struct Packet {
    const char* name;
    Bytes bytes;
    std::size_t send;
    std::size_t reply;
};

void put_be(std::uint8_t* at, std::uint32_t n) {
    for (int k = 0; k < 4; ++k) at[k] = static_cast<std::uint8_t>(n >> (24 - 8 * k));
}

Packet make_packet(Random& random, std::uint32_t step) {
    const int kind = random.in(0, 99);
    if (kind < 60) {
        const int count = random.in(4, 127);  // a negative count is refused
        Packet p{"read_memory", Bytes(16, 0), 9, static_cast<std::size_t>(count) + 6};
        p.bytes[0] = 0x55;
        p.bytes[1] = 0x32;
        put_be(p.bytes.data() + 3, step);
        p.bytes[7] = static_cast<std::uint8_t>(count);
        return p;
    }
    if (kind < 72) return Packet{"get_version", Bytes{0x55, 0x01, 0x00, 0, 0, 0, 0, 0}, 3, 15};
    if (kind < 82) {
        Packet p{"Read CP Register", Bytes(24, 0), 19, 9};
        p.bytes[0] = 0x55;
        p.bytes[1] = 0xD0;
        put_be(p.bytes.data() + 3, step);
        return p;
    }
    if (kind < 88) return Packet{"stop_target", Bytes{0x55, 0x22, 0x00, 0, 0, 0, 0, 0}, 3, 5};
    if (kind < 94) {
        Packet p{"set_speed", Bytes{0x55, 0x11, 0x00, 0, 0, 0, 0, 0}, 5, 5};
        p.bytes[3] = static_cast<std::uint8_t>(random.in(1, 7));
        return p;
    }
    Packet p{"Cach Clean Code Address", Bytes(16, 0), 11, 5};
    p.bytes[0] = 0x55;
    p.bytes[1] = 0xD5;
    put_be(p.bytes.data() + 3, step);
    return p;
}

std::string hex(const std::uint8_t* b, std::size_t n) {
    std::string s;
    char t[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(t, sizeof t, "%02X", b[i]);
        s += (i ? " " : "") + std::string(t);
    }
    return s;
}

class Run {
public:
    Run(probelink_do_command_fn entry, probelink::sim::VirtualProbe& probe, std::string connect_text, bool tcp,
        std::uint64_t seed, std::string replay)
        : entry_(entry),
          probe_(probe),
          connect_text_(std::move(connect_text)),
          tcp_(tcp),
          seed_(seed),
          replay_(std::move(replay)),
          random_(seed) {}

    int main(double seconds) {
        const auto start = Clock::now();
        const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        const auto warm = start + std::min<Clock::duration>((end - start) / 10, std::chrono::seconds(20));
        bool counted_first = false;
        Counts first;
        while (Clock::now() < end) {
            if (!counted_first && Clock::now() >= warm) {
                if (connected_) disconnect("after the warm-up");
                first = settled_counts();
                report("after the warm-up", first);
                counted_first = true;
            }
            if (!connected_) {
                connect();
                continue;
            }
            const int what = random_.in(0, 99);
            if (what < 2) {
                disconnect("the front-end's own");
                continue;
            }
            probe_step(make_packet(random_, static_cast<std::uint32_t>(step_)));
            // The link is down once the probe has reset or closed it, and
            // after a run of exchanges without a reply: connect again.
            if (link_went_down() || no_reply_run_ >= 6) disconnect("the link is down");
        }
        if (connected_) disconnect("at the end");
        const Counts last = settled_counts();
        report("at the end", last);
        print_summary(std::chrono::duration<double>(Clock::now() - start).count());

        constexpr long resident_slack_kb = 1024;
        if (!counted_first) {
            std::printf("chaos_soak: the run was too short for a count after the warm-up\n");
        } else if (last.descriptors > first.descriptors || last.threads > first.threads ||
                   last.resident_kb > first.resident_kb + resident_slack_kb) {
            std::printf("chaos_soak: GROWN since the warm-up (seed %llu)\n", static_cast<unsigned long long>(seed_));
            for (const auto& h : probelink::testing::handles_not_in(last.handles, first.handles))
                std::printf("chaos_soak: new since the warm-up: %s\n", probelink::testing::describe(h).c_str());
            ++failures_;
        } else {
            std::printf("chaos_soak: flat since the warm-up\n");
        }
        if (failures_ > 0) {
            std::printf("chaos_soak: %ld failed; replay: %s\n", failures_, replay_.c_str());
            std::printf(
                "chaos_soak: (the probe's choices repeat request by request with the seed; the threads' "
                "timing does not, so a replay may take a few runs)\n");
        }
        return failures_ == 0 ? 0 : 1;
    }

private:
    // Each count waits for the probe to have ended its side of every
    // connection, so that every count finds the same state.
    Counts settled_counts() {
        if (tcp_ && !probe_.wait_for_idle(Millis(10000)))
            fail("count", "the probe has not ended its side of a connection");
        std::this_thread::sleep_for(Millis(200));
        return probelink::testing::process_counts();
    }

    void report(const char* when, const Counts& c) {
        std::printf("chaos_soak: %-18s descriptors %4ld  threads %3ld  resident %7ld KiB\n", when, c.descriptors,
                    c.threads, c.resident_kb);
        std::fflush(stdout);
    }

    void fail(const std::string& step, const std::string& problem, std::uint64_t from = UINT64_MAX) {
        ++failures_;
        if (failures_ > 10) return;
        std::printf("chaos_soak: FAILED (seed %llu) step %ld, %s: %s\n", static_cast<unsigned long long>(seed_), step_,
                    step.c_str(), problem.c_str());
        if (from != UINT64_MAX) {
            for (const ChaosRecord& r : probe_.chaos_records(from >= 3 ? from - 3 : 0)) {
                std::printf("chaos_soak:   the probe's #%llu%s: request %s: %s: %s; its reply %s\n",
                            static_cast<unsigned long long>(r.number), r.number >= from ? "" : " (before the step)",
                            hex(r.request.data(), std::min<std::size_t>(r.request.size(), 12)).c_str(),
                            probelink::sim::chaos_fault_name(r.fault), r.what.c_str(),
                            hex(r.reply.data(), std::min<std::size_t>(r.reply.size(), 16)).c_str());
            }
        }
        std::printf("chaos_soak:   replay: %s\n", replay_.c_str());
        std::fflush(stdout);
    }

    // A call into the library, timed.
    std::int32_t call(std::uint8_t* packet, std::uint8_t* reply, Millis& took) {
        const auto t = Clock::now();
        const std::int32_t r = entry_(packet, reply);
        took = std::chrono::duration_cast<Millis>(Clock::now() - t);
        return r;
    }

    void check_time(const std::string& step, Millis took, Millis limit, std::uint64_t from) {
        if (took > limit + Millis(1000)) {
            fail(step,
                 "took " + std::to_string(took.count()) + " ms, its limit is " + std::to_string(limit.count()) + " ms",
                 from);
        }
    }

    void connect() {
        Bytes packet(connect_text_.size() + 8, 0);
        std::memcpy(packet.data() + 1, connect_text_.data(), connect_text_.size());
        Millis took{};
        const std::uint64_t from = probe_.chaos_next_number();
        const std::int32_t r = call(packet.data(), nullptr, took);
        ++connects_;
        // TCP: 6 to 7 s for a connect that does not complete; serial: the
        // settle after the escape byte, the pause before the service line
        // and the wait for its echo.
        check_time("connect", took, tcp_ ? Millis(7000) : Millis(2000 + 1000 + 6000), from);
        const std::int32_t failed = tcp_ ? PROBELINK_TCP_CONNECT_FAILED : PROBELINK_FAILED;
        if (r != 0 && r != failed) fail("connect", "gave " + std::to_string(r), from);
        if (r != 0) {
            ++connects_failed_;
            // Any state the failed connect left is ended, as a front-end does.
            disconnect("after a failed connect");
            std::this_thread::sleep_for(Millis(200));
            return;
        }
        connected_ = true;
        seen_ = std::max(seen_, from);
        probe_step(Packet{"get_version", Bytes{0x55, 0x01, 0x00, 0, 0, 0, 0, 0}, 3, 15});
    }

    void disconnect(const char* why) {
        std::uint8_t packet[8] = {0x01};
        Millis took{};
        const std::int32_t r = call(packet, nullptr, took);
        ++disconnects_;
        check_time(std::string("disconnect (") + why + ")", took, Millis(1000), UINT64_MAX);
        if (r != 0) fail(std::string("disconnect (") + why + ")", "gave " + std::to_string(r));
        connected_ = false;
        no_reply_run_ = 0;
    }

    void probe_step(Packet p) {
        ++step_;
        ++exchanges_;
        std::vector<std::uint8_t> reply(p.reply + 64, 0xEE);
        const std::uint64_t from = probe_.chaos_next_number();
        Millis took{};
        const std::int32_t r = call(p.bytes.data(), reply.data(), took);
        check_time(p.name, took, tcp_ ? Millis(3000) : Millis(6000), from);
        if (r == 0) {
            ++given_0_;
            no_reply_run_ = 0;
            // The probe's record of this very request: the first one
            // numbered from this step on with these bytes.
            const ChaosRecord* mine = nullptr;
            const std::vector<ChaosRecord> records = probe_.chaos_records(from);
            for (const ChaosRecord& rec : records) {
                if (rec.request.size() == p.send &&
                    std::equal(rec.request.begin(), rec.request.end(), p.bytes.begin())) {
                    mine = &rec;
                    break;
                }
            }
            if (mine == nullptr) {
                fail(p.name,
                     "gave 0, and the probe has no record of its request; reply " +
                         hex(reply.data(), std::min<std::size_t>(p.reply, 16)),
                     from);
            } else if (!mine->whole || mine->reply.size() != p.reply ||
                       !std::equal(mine->reply.begin(), mine->reply.end(), reply.begin())) {
                fail(p.name,
                     std::string("gave 0 with a reply the probe did not send whole for it: ") +
                         hex(reply.data(), std::min<std::size_t>(p.reply, 16)) + " (the probe's #" +
                         std::to_string(mine->number) + ")",
                     from);
            }
        } else if (r == PROBELINK_NO_REPLY) {
            ++given_88_;
            ++no_reply_run_;
            // Not a failure: what came before (a reply owed, a tail lost, a
            // stall) may stand in its way; counted to show how often.
            for (const ChaosRecord& rec : probe_.chaos_records(from)) {
                if (rec.request.size() == p.send &&
                    std::equal(rec.request.begin(), rec.request.end(), p.bytes.begin())) {
                    if (rec.fault == ChaosFault::none || rec.fault == ChaosFault::pieces ||
                        rec.fault == ChaosFault::too_long)
                        ++answered_given_up_;
                    break;
                }
            }
        } else {
            fail(p.name, "gave " + std::to_string(r), from);
        }
    }

    // Whether the probe has reset or closed the connection since the last
    // look.
    bool link_went_down() {
        bool down = false;
        const std::uint64_t next = probe_.chaos_next_number();
        for (const ChaosRecord& r : probe_.chaos_records(seen_)) {
            if (r.fault == ChaosFault::reset || r.fault == ChaosFault::close || (tcp_ && r.fault == ChaosFault::vanish))
                down = true;
        }
        seen_ = next;
        return down;
    }

    void print_summary(double seconds) {
        std::printf(
            "chaos_soak: %s, seed %llu: %ld exchanges in %.0f s (%ld gave 0, %ld gave -88, %ld of them "
            "answered in time, whole, by the probe), %ld connects (%ld failed), %ld disconnects; %ld failed\n",
            tcp_ ? "tcp" : "serial", static_cast<unsigned long long>(seed_), exchanges_, seconds, given_0_, given_88_,
            answered_given_up_, connects_, connects_failed_, disconnects_, failures_);
        const auto c = probe_.chaos_counts();
        std::string line = "chaos_soak: the probe:";
        for (std::size_t i = 0; i < c.size(); ++i) {
            line += std::string(i ? ", " : " ") + probelink::sim::chaos_fault_name(static_cast<ChaosFault>(i)) + " " +
                    std::to_string(c[i]);
        }
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

    probelink_do_command_fn entry_;
    probelink::sim::VirtualProbe& probe_;
    std::string connect_text_;
    bool tcp_;
    std::uint64_t seed_;
    std::string replay_;
    Random random_;
    bool connected_ = false;
    std::uint64_t seen_ = 0;
    int no_reply_run_ = 0;
    long step_ = 0, exchanges_ = 0, given_0_ = 0, given_88_ = 0, answered_given_up_ = 0;
    long connects_ = 0, connects_failed_ = 0, disconnects_ = 0, failures_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: chaos_soak LIBRARY tcp|serial SECONDS SEED\n");
        return 2;
    }
    const std::string link = argv[2];
    const double seconds = std::strtod(argv[3], nullptr);
    char* end = nullptr;
    const unsigned long long seed = std::strtoull(argv[4], &end, 10);
    if ((link != "tcp" && link != "serial") || seconds <= 0 || end == argv[4] || *end != '\0' || seed == 0) {
        std::fprintf(stderr, "chaos_soak: LINK is tcp or serial, SECONDS a positive number and SEED one from 1\n");
        return 2;
    }
    probelink::sim::SimOptions options;
    options.keep_requests = false;  // they would grow with the run
    options.chaos_seed = seed;
    if (std::getenv("CHAOS_VERBOSE") != nullptr) {
        options.report = [](const std::string& line) { std::fprintf(stderr, "probe: %s\n", line.c_str()); };
    }
    probelink::sim::VirtualProbe probe(options);
    std::string text;
    if (!probelink::socket_layer_start()) {
        std::fprintf(stderr, "chaos_soak: no socket layer\n");
        return 1;
    }
    if (link == "tcp") {
        if (!probe.listen_tcp("127.0.0.1", 0)) {
            std::fprintf(stderr, "chaos_soak: the probe cannot listen\n");
            return 1;
        }
        text = probe.connect_text();
    } else {
        std::string error;
#ifdef _WIN32
        const char* port = std::getenv("PROBELINK_TEST_COM");
        const char* peer = std::getenv("PROBELINK_TEST_PEER_COM");
        if (port == nullptr || peer == nullptr || !probe.open_serial(std::string("\\\\.\\COM") + peer, error)) {
            std::fprintf(stderr, "chaos_soak: no COM port pair for the probe (run inside tests/wine/com_pair.sh): %s\n",
                         error.c_str());
            return 1;
        }
        text = std::string("COM") + port + ",115200";
#else
        if (!probe.open_serial("", error)) {
            std::fprintf(stderr, "chaos_soak: no serial line for the probe: %s\n", error.c_str());
            return 1;
        }
        setenv("PROBELINK_COM26", probe.serial_name().c_str(), 1);
        text = "COM26,115200";
#endif
    }
    const Library library = load(argv[1]);
    const auto entry = library ? reinterpret_cast<probelink_do_command_fn>(symbol(library, "do_command")) : nullptr;
    if (entry == nullptr) {
        std::fprintf(stderr, "chaos_soak: cannot load %s\n", argv[1]);
        return 1;
    }
    const std::string replay = std::string("chaos_soak ") + argv[1] + " " + link + " " + argv[3] + " " + argv[4];
    std::printf("chaos_soak: %s, %s s, seed %llu, connect text \"%s\"\n", link.c_str(), argv[3], seed, text.c_str());
    std::fflush(stdout);
    Run run(entry, probe, text, link == "tcp", seed, replay);
    const int status = run.main(seconds);
    probe.stop();
    return status;
}
