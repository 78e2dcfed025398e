// Round trips over loopback TCP: do_command of the built library against a
// plain blocking send and recv of the same bytes, in one run, interleaved
// round by round, against the same peer process with the same socket options
// (no Nagle delay on either end). The plain exchange is the floor that the
// library's own work (the receive thread, the hand-over to the caller) adds
// to. Also the CPU a connected idle link burns and how long a disconnect
// takes. Besides TCP, the same "read_memory" over a serial line (a
// pseudo-terminal pair, or two joined COM ports under Wine) against plain
// reads and writes of the port, and over USB through the test driver library
// (tests/usb_driver) against plain TCP to the peer that the driver forwards
// to, locally and behind a probelink-serve on loopback through the remote
// driver library. Run it with --help; scripts/bench.sh runs both builds.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_library.h"
#include "bench_system.h"
#include "links/usb.h"
#include "packet/packet.h"
#include "peer.h"
#include "plain_link.h"
#include "platform/socket.h"
#include "platform/sync.h"
#include "probelink/probelink.h"
#include "tcp_cases.h"
#include "virtual_probe.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Case;
using bench::Library;
using bench::make_cases;
using bench::percentile;
using bench::PlainLink;
using probelink::SocketError;
using probelink::SocketHandle;

#ifdef _WIN32
constexpr const char* default_build = "win32";
constexpr const char* library_suffix = ".dll";
constexpr const char* program_suffix = ".exe";
// Allocations are counted for the loaded library alone.
constexpr bool counts_whole_process = false;
#else
constexpr const char* default_build = "native";
constexpr const char* library_suffix = ".so";
constexpr const char* program_suffix = "";
// Allocations are counted for the whole process: a peer or a driver in it too.
constexpr bool counts_whole_process = true;
#endif

struct Options {
    int rounds = 9;
    int count = 2000;  // exchanges per round for the small replies; a quarter for 64 KiB
    std::uint16_t port = 0;
    std::uint16_t hold_port = 0;
    // A peer that runs as probelink-serve does (under Wine: in a Wine
    // process), whose plain round trip is what the hop to the server is made
    // of; 0: none, the plain side's stands for it.
    std::uint16_t hop_peer_port = 0;
    std::string library;
    std::string build = default_build;
    int idle_ms = 2000;
    int disconnects = 5;
    bool header = true;
    // The links measured (--links).
    bool tcp = true;
    bool serial = true;
    bool usb = true;
    int com = 5;       // the library's COM port number
    int peer_com = 0;  // the probe's COM port joined to it; 0: a new pseudo-terminal pair
    std::string usb_driver;
    // Where every timed exchange's time goes (--samples); empty: nowhere.
    std::string samples;
};

void print_usage() {
    std::printf(
        "round_trip_bench [options]   measure (natively it starts its own peer)\n"
        "round_trip_bench --peer      be the peer: print \"ports ANSWER HOLD\", serve until ended\n"
        "  --rounds N       rounds per case, plain and library alternating (9)\n"
        "  --count N        exchanges per round for 22 B and 4 KiB replies; 64 KiB gets N/4 (2000)\n"
        "  --port N         use the peer on 127.0.0.1:N instead of starting one (needed on Windows)\n"
        "  --hold-port N    that peer's port that never closes its side\n"
        "  --hop-peer-port N  a peer run as probelink-serve runs (under Wine: a Wine process): the\n"
        "                   USB row through the server is also set against plain round trips to it\n"
        "  --library PATH   the library to load (default: the one beside this program)\n"
        "  --build NAME     the first column of every row (%s)\n"
        "  --idle-ms N      how long to watch the idle process, without and with a link; 0 skips (2000)\n"
        "  --disconnects N  disconnects timed against each peer port, 0 to skip (5)\n"
        "  --no-header      rows only\n"
        "  --links LIST     the links measured, of tcp,serial,usb, or all (all); the serial rows take\n"
        "                   N/4 (paced at 115200 baud: N/20) exchanges per round, 3 rounds at most\n"
        "  --com N          the library's serial port COMN (5); natively PROBELINK_COMN is set\n"
        "  --peer-com N     serve the probe on COMN, joined to the library's (Windows); natively\n"
        "                   by default a new pseudo-terminal pair\n"
        "  --usb-driver P   the test USB driver library (default: test_usb_driver_full beside this);\n"
        "                   the USB row through the network takes probelink-serve and the remote\n"
        "                   driver library probelink_remote_usb from beside this program\n"
        "  --samples DIR    write the time of every timed exchange, in us, one a line, into DIR:\n"
        "                   a file per row and side, NN_ROW.plain.txt and NN_ROW.library.txt (NN the\n"
        "                   row's place, ROW its name with '-' for each space)\n"
        "peer mode: --peer [--peer-port N] [--peer-hold-port N] [--until-stdin-closes]\n",
        default_build);
}

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The times of every timed exchange of one row, each side's in the order
// they were made (--samples).
struct Samples {
    std::vector<double> plain;
    std::vector<double> library;
};

// Writes a row's times into o.samples, one in us a line, as NN_ROW.plain.txt
// and NN_ROW.library.txt: NN the row's place in this run (01 first), ROW its
// name with '-' for each space, so that a plot can make the title back from
// it. Nothing without --samples.
bool write_samples(const Options& o, const char* row, const Samples& samples) {
    if (o.samples.empty()) return true;
    static int rows_written = 0;
    std::string name = row;
    std::replace(name.begin(), name.end(), ' ', '-');
    char place[16];
    std::snprintf(place, sizeof place, "%02d_", ++rows_written);
    std::error_code failed;
    fs::create_directories(o.samples, failed);
    const std::pair<const char*, const std::vector<double>*> sides[] = {{"plain", &samples.plain},
                                                                        {"library", &samples.library}};
    for (const auto& [side, times] : sides) {
        const fs::path path = fs::path(o.samples) / (place + name + "." + side + ".txt");
        // Binary: the same line ends from both builds.
        std::FILE* file = std::fopen(path.string().c_str(), "wb");
        if (file == nullptr) {
            std::fprintf(stderr, "samples: cannot write %s\n", path.string().c_str());
            return false;
        }
        for (const double t : *times) std::fprintf(file, "%.3f\n", t);
        if (std::fclose(file) != 0) {
            std::fprintf(stderr, "samples: cannot write %s\n", path.string().c_str());
            return false;
        }
    }
    return true;
}

// One round of one side.
struct Round {
    double p50_us = 0;
    double p99_us = 0;
    double mb_per_s = 0;
    std::int64_t cpu_ns = 0;
    std::uint64_t allocations = 0;
};

// Times `count` exchanges; false when one failed. With `kept`, each time is
// also appended to it, in the order of the exchanges.
template <typename Exchange>
bool run_round(int count, std::int32_t reply_length, std::vector<double>& times, Round& round, Exchange exchange,
               std::vector<double>* kept = nullptr) {
    times.resize(static_cast<std::size_t>(count));
    const std::uint64_t allocations = bench::allocation_count();
    const std::int64_t cpu = bench::process_cpu_ns();
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        const Clock::time_point t = Clock::now();
        if (!exchange()) return false;
        times[static_cast<std::size_t>(i)] = us(Clock::now() - t);
    }
    const double wall_us = us(Clock::now() - start);
    round.cpu_ns = bench::process_cpu_ns() - cpu;
    round.allocations = bench::allocation_count() - allocations;
    if (kept != nullptr) kept->insert(kept->end(), times.begin(), times.end());
    std::sort(times.begin(), times.end());
    round.p50_us = percentile(times, 0.50);
    round.p99_us = percentile(times, 0.99);
    round.mb_per_s = wall_us > 0 ? static_cast<double>(reply_length) * count / wall_us : 0;
    return true;
}

// The figures of one side over all rounds: medians of the rounds' p50, p99
// and MB/s; CPU and allocations summed over the rounds and divided by all
// their exchanges (so a coarse CPU clock still averages out).
struct Side {
    double p50_us, p99_us, mb_per_s, cpu_us;
    double allocations;
};

Side summarise(const std::vector<Round>& rounds, int count) {
    std::vector<double> p50, p99, mb;
    std::int64_t cpu = 0;
    std::uint64_t allocations = 0;
    for (const Round& r : rounds) {
        p50.push_back(r.p50_us);
        p99.push_back(r.p99_us);
        mb.push_back(r.mb_per_s);
        cpu += r.cpu_ns;
        allocations += r.allocations;
    }
    const double exchanges = static_cast<double>(count) * static_cast<double>(rounds.size());
    return {median(p50), median(p99), median(mb), static_cast<double>(cpu) / 1000.0 / exchanges,
            static_cast<double>(allocations) / exchanges};
}

void print_case_header() {
    std::printf("%-7s %-19s %9s %9s %6s %9s %9s %6s %9s %9s %9s %9s %8s\n", "build", "case", "p50:plain", "p50:lib",
                "ratio", "p99:plain", "p99:lib", "ratio", "MB/s:plain", "MB/s:lib", "cpu:plain", "cpu:lib", "allocs");
}

void print_case_row(const Options& o, const Case& c, const Side& plain, const Side& lib, bool counted) {
    char allocs[32];
    if (counted) {
        std::snprintf(allocs, sizeof allocs, "%.2f", lib.allocations);
    } else {
        std::snprintf(allocs, sizeof allocs, "n/a");
    }
    // Ratios in six columns, however large (the serial row's run to thousands).
    auto ratio = [](double lib_us, double plain_us, char(&text)[16]) {
        const double r = plain_us > 0 ? lib_us / plain_us : 0;
        std::snprintf(text, sizeof text, r < 100 ? "%.2f" : r < 1000 ? "%.1f" : "%.0f", r);
        return text;
    };
    char p50_ratio[16];
    char p99_ratio[16];
    std::printf("%-7s %-19s %9.1f %9.1f %6s %9.1f %9.1f %6s %10.1f %9.1f %9.1f %9.1f %8s\n", o.build.c_str(), c.name,
                plain.p50_us, lib.p50_us, ratio(lib.p50_us, plain.p50_us, p50_ratio), plain.p99_us, lib.p99_us,
                ratio(lib.p99_us, plain.p99_us, p99_ratio), plain.mb_per_s, lib.mb_per_s, plain.cpu_us, lib.cpu_us,
                allocs);
}

// The three cases, plain and library interleaved round by round over one
// library connection and one plain connection to the same peer.
bool measure_cases(const Options& o, Library& library, bool counted) {
    PlainLink plain;
    if (!plain.connect(o.port)) {
        std::fprintf(stderr, "plain connect to 127.0.0.1:%u failed\n", static_cast<unsigned>(o.port));
        return false;
    }
    const std::int32_t connected = library.connect(o.port);
    if (connected != 0) {
        std::fprintf(stderr, "library connect to 127.0.0.1:%u gave %d\n", static_cast<unsigned>(o.port), connected);
        return false;
    }
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(probelink::max_reply_length) + 8);
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(o.count));
    bool ok = true;
    for (Case& c : make_cases()) {
        const int count = std::max(1, o.count / c.divisor);
        auto plain_exchange = [&] {
            return plain.exchange(c.packet.data(), c.send_length, reply.data(), c.reply_length);
        };
        std::int32_t result = 0;
        auto library_exchange = [&] {
            result = library.call(c.packet.data(), reply.data());
            return result == 0;
        };
        // Warm both paths up (caches, the receive thread's buffers).
        Round ignored;
        const int warm = std::max(1, count / 10);
        if (!run_round(warm, c.reply_length, times, ignored, plain_exchange) ||
            !run_round(warm, c.reply_length, times, ignored, library_exchange)) {
            std::fprintf(stderr, "%s: warm-up failed (library result %d)\n", c.name, result);
            ok = false;
            break;
        }
        std::vector<Round> plain_rounds(static_cast<std::size_t>(o.rounds));
        std::vector<Round> library_rounds(static_cast<std::size_t>(o.rounds));
        Samples samples;
        Samples* kept = o.samples.empty() ? nullptr : &samples;
        for (int r = 0; r < o.rounds && ok; ++r) {
            // Alternate which side goes first, so that neither always follows
            // the other.
            const bool plain_first = r % 2 == 0;
            for (int half = 0; half < 2 && ok; ++half) {
                const bool is_plain = (half == 0) == plain_first;
                ok = is_plain ? run_round(count, c.reply_length, times, plain_rounds[r], plain_exchange,
                                          kept ? &kept->plain : nullptr)
                              : run_round(count, c.reply_length, times, library_rounds[r], library_exchange,
                                          kept ? &kept->library : nullptr);
                if (!ok) {
                    std::fprintf(stderr, "%s: a %s exchange failed (library result %d)\n", c.name,
                                 is_plain ? "plain" : "library", result);
                }
            }
        }
        if (!ok) break;
        print_case_row(o, c, summarise(plain_rounds, count), summarise(library_rounds, count), counted);
        if (!write_samples(o, c.name, samples)) {
            ok = false;
            break;
        }
        std::fflush(stdout);
    }
    library.disconnect();
    return ok;
}

// "read_memory" of 16 bytes, the case of the serial and USB rows.
Case read_memory_case(const char* name) {
    for (Case& c : make_cases()) {
        if (c.packet[1] == 0x32) {
            c.name = name;
            return c;
        }
    }
    std::exit(1);
}

// One side of an interleaved row: `begin` readies it before each of its
// rounds and `end` puts it away after (neither timed), `exchange` is one
// round trip.
struct Contender {
    const char* what;
    std::function<bool()> begin;
    std::function<bool()> exchange;
    std::function<void()> end;
};

// `rounds` rounds of `count` exchanges of each side, alternating which goes
// first, each round after one untimed exchange; prints the row. Where the
// process's whole count is all there is, a peer in this process (serving both
// sides alike) is taken out by subtracting the plain side's allocations, and
// a driver in it (the library's side only) leaves no library figure.
enum class OthersInProcess { none, peer, driver };
bool interleave(const Options& o, const Case& c, int rounds, int count, Contender& plain, Contender& lib, bool counted,
                OthersInProcess others, Side* shown_lib = nullptr) {
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(count));
    std::vector<Round> plain_rounds(static_cast<std::size_t>(rounds));
    std::vector<Round> library_rounds(static_cast<std::size_t>(rounds));
    Samples samples;
    for (int r = 0; r < rounds; ++r) {
        const bool plain_first = r % 2 == 0;
        for (int half = 0; half < 2; ++half) {
            const bool is_plain = (half == 0) == plain_first;
            Contender& side = is_plain ? plain : lib;
            Round& round = is_plain ? plain_rounds[r] : library_rounds[r];
            std::vector<double>* kept = o.samples.empty() ? nullptr : is_plain ? &samples.plain : &samples.library;
            Round ignored;
            const bool ok = side.begin() && run_round(1, c.reply_length, times, ignored, side.exchange) &&
                            run_round(count, c.reply_length, times, round, side.exchange, kept);
            side.end();
            if (!ok) {
                std::fprintf(stderr, "%s: a %s exchange failed\n", c.name, side.what);
                return false;
            }
        }
    }
    const Side plain_side = summarise(plain_rounds, count);
    Side lib_side = summarise(library_rounds, count);
    if (counts_whole_process && others == OthersInProcess::peer)
        lib_side.allocations = std::max(0.0, lib_side.allocations - plain_side.allocations);
    const bool shown = counted && !(counts_whole_process && others == OthersInProcess::driver);
    print_case_row(o, c, plain_side, lib_side, shown);
    if (shown_lib != nullptr) *shown_lib = lib_side;
    std::fflush(stdout);
    return write_samples(o, c.name, samples);
}

// The paced serial row's figures, for the second block: the wire time of one
// exchange and the library's median.
struct PacedSerial {
    double wire_us = 0;
    double library_p50_us = 0;
};
PacedSerial paced_serial;

// A serial row: the library connects as COMn, 115200 baud, to a line the
// virtual probe serves; the plain side opens the library's end of the same
// line while the library is disconnected. A connect settles 2 s: so few
// rounds. With a `byte_time` the probe's line is paced as a real one at
// that rate: each request is answered once its bytes would have crossed
// the line, and each reply byte comes when it would have.
bool measure_serial(const Options& o, Library& library, bool counted, const char* name,
                    std::chrono::nanoseconds byte_time) {
    probelink::sim::SimOptions sim;
    sim.keep_requests = false;
    sim.byte_time = byte_time;
    probelink::sim::VirtualProbe probe(sim);
    std::string error;
    std::string device;
    if (o.peer_com != 0) {
        if (!probe.open_serial("\\\\.\\COM" + std::to_string(o.peer_com), error)) {
            std::fprintf(stderr, "serial: no probe port COM%d: %s\n", o.peer_com, error.c_str());
            return false;
        }
        device = "\\\\.\\COM" + std::to_string(o.com);
    } else {
        if (!probe.open_serial("", error)) {
            std::fprintf(stderr, "serial: %s\n", error.c_str());
            return false;
        }
        device = probe.serial_name();
        bench::set_environment(("PROBELINK_COM" + std::to_string(o.com)).c_str(), device.c_str());
    }
    const Case c = read_memory_case(name);
    std::vector<std::uint8_t> packet = c.packet;
    std::vector<std::uint8_t> reply(64);
    bench::PlainSerial port;
    Contender plain{"plain",
                    [&] {
                        if (port.open(device, error)) return true;
                        std::fprintf(stderr, "serial: %s\n", error.c_str());
                        return false;
                    },
                    [&] { return port.exchange(packet.data(), c.send_length, reply.data(), c.reply_length); },
                    [&] { port.close(); }};
    const std::string text = "COM" + std::to_string(o.com) + ",115200";
    std::int32_t result = 0;
    Contender lib{"library",
                  [&] {
                      result = library.connect_text(text);
                      if (result == 0) return true;
                      std::fprintf(stderr, "serial: library connect to %s gave %d\n", text.c_str(), result);
                      return false;
                  },
                  [&] {
                      result = library.call(packet.data(), reply.data());
                      return result == 0;
                  },
                  [&] { library.disconnect(); }};
    const int count = byte_time.count() > 0 ? std::max(1, o.count / 20) : std::max(1, o.count / 4);
    Side lib_side{};
    const bool ok =
        interleave(o, c, std::min(o.rounds, 3), count, plain, lib, counted, OthersInProcess::peer, &lib_side);
    if (!ok) std::fprintf(stderr, "serial: last library result %d\n", result);
    if (ok && byte_time.count() > 0) {
        paced_serial.wire_us = std::chrono::duration<double, std::micro>(byte_time).count() *
                               static_cast<double>(c.send_length + c.reply_length);
        paced_serial.library_p50_us = lib_side.p50_us;
    }
    probe.stop();
    return ok;
}

// The floor that the USB link adds to the plain exchange: one round trip
// between two threads, a request handed to a thread that sleeps for it and
// its answer handed back to the asker, who sleeps for it, with the library's
// own lock and signal (on Windows the SRW lock and condition variable). Each
// side notifies with the lock given up, as the library does.
class ThreadHandOver {
public:
    ThreadHandOver() : thread_([this] { answer(); }) {}
    ~ThreadHandOver() {
        {
            std::lock_guard<probelink::Lock> lock(lock_);
            stop_ = true;
        }
        asked_signal_.notify_all();
        thread_.join();
    }
    ThreadHandOver(const ThreadHandOver&) = delete;
    ThreadHandOver& operator=(const ThreadHandOver&) = delete;

    bool exchange() {
        std::unique_lock<probelink::Lock> lock(lock_);
        const std::uint64_t mine = ++asked_;
        lock.unlock();
        asked_signal_.notify_all();
        lock.lock();
        while (answered_ != mine) answered_signal_.wait(lock);
        return true;
    }

private:
    void answer() {
        std::unique_lock<probelink::Lock> lock(lock_);
        for (;;) {
            while (asked_ == answered_ && !stop_) asked_signal_.wait(lock);
            if (stop_) return;
            answered_ = asked_;
            lock.unlock();
            answered_signal_.notify_all();
            lock.lock();
        }
    }

    probelink::Lock lock_;
    probelink::Signal asked_signal_;
    probelink::Signal answered_signal_;
    std::uint64_t asked_ = 0;
    std::uint64_t answered_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

// The USB rows, all in the same rounds. Locally, the test driver, copied
// beside the loaded library under the name the library looks for and named by
// PROBELINK_USB_DRIVER, forwards each write to the peer over loopback TCP; the
// plain side is a socket of its own to the same peer. A local row for each way
// the driver's read waits for the probe's bytes: the test driver's own
// (receives that give up after 10 ms, so that Close_USB can end the read), a
// select before each receive (read_wait=select: two calls a read), and one
// blocking receive (read_wait=recv), as a driver's whose read blocks in the
// system until the device answers. Then the first of them through the network:
// the same driver with the same settings behind a probelink-serve of this
// program's own on loopback, the remote driver library in the driver's place.
// Each round makes every side in turn (plain, the thread hand-over round trip,
// then each row), starting each round with another; the library holds one
// link at a time, so each row connects for its turn and disconnects after it
// (neither timed, nor the exchanges that warm the link up). Each local row's
// p50 is then set against plain + the hand-over round trip, and its CPU
// against plain's; the row through the server against the local row's p50 +
// 1.2 plain round trips, the most that the one more loopback round trip and
// the server's work may add.
constexpr double serve_goal_round_trips = 1.2;

bool measure_usb(const Options& o, Library& library, bool counted) {
    const fs::path program_dir = fs::path(bench::program_path()).parent_path();
    const fs::path driver = library.dir() / probelink::usb_driver_file();
    std::error_code failed;
    fs::remove(driver, failed);
    fs::copy_file(o.usb_driver, driver, fs::copy_options::overwrite_existing, failed);
    if (failed) {
        std::fprintf(stderr, "usb: cannot copy %s: %s (build the test_usb_driver_full target)\n", o.usb_driver.c_str(),
                     failed.message().c_str());
        return false;
    }
    // The server's driver: another copy of the test driver, in a folder of its
    // own with its own settings (the default read_wait's).
    const fs::path served_dir = library.dir() / "served";
    const fs::path served = served_dir / fs::path(o.usb_driver).filename();
    fs::create_directories(served_dir, failed);
    fs::copy_file(o.usb_driver, served, fs::copy_options::overwrite_existing, failed);
    if (failed) {
        std::fprintf(stderr, "usb: cannot copy %s: %s\n", o.usb_driver.c_str(), failed.message().c_str());
        return false;
    }
    {
        std::ofstream settings(served_dir / "test-driver.txt", std::ios::binary | std::ios::trunc);
        settings << "probe=127.0.0.1:" << o.port << "\n";
    }
    const std::string serve_program = (program_dir / (std::string("probelink-serve") + program_suffix)).string();
    bench::ServeProcess server;
    std::uint16_t serve_port = 0;
    std::string error;
    const std::string serve_log = (library.dir() / "serve-log.txt").string();
    if (!server.start(serve_program, served.string(), (library.dir() / "serve-output.txt").string(), serve_log,
                      serve_port, error)) {
        std::fprintf(stderr, "usb: %s (build the probelink_serve_program target)\n", error.c_str());
        return false;
    }
    // The remote driver library in the driver's place of a folder of its own,
    // told where the server is by the settings file beside it.
    const fs::path remote_dir = library.dir() / "remote";
    const fs::path remote = remote_dir / probelink::usb_driver_file();
    const fs::path remote_built = program_dir / (std::string("probelink_remote_usb") + library_suffix);
    fs::create_directories(remote_dir, failed);
    fs::copy_file(remote_built, remote, fs::copy_options::overwrite_existing, failed);
    if (failed) {
        std::fprintf(stderr, "usb: cannot copy %s: %s (build the probelink_remote_usb target)\n",
                     remote_built.string().c_str(), failed.message().c_str());
        return false;
    }
    {
        std::ofstream settings(remote_dir / "probelink_remote_usb.ini", std::ios::binary | std::ios::trunc);
        settings << "[server]\naddress=127.0.0.1:" << serve_port << "\n";
    }

    PlainLink socket;
    if (!socket.connect(o.port)) {
        std::fprintf(stderr, "usb: plain connect to 127.0.0.1:%u failed\n", static_cast<unsigned>(o.port));
        return false;
    }
    PlainLink hop_socket;
    const bool hop = o.hop_peer_port != 0;
    if (hop && !hop_socket.connect(o.hop_peer_port)) {
        std::fprintf(stderr, "usb: plain connect to 127.0.0.1:%u failed\n", static_cast<unsigned>(o.hop_peer_port));
        return false;
    }
    ThreadHandOver hand_over;
    struct Row {
        const char* name;
        const char* settings;  // the local test driver's; none through the server
        std::string driver;
        bool through_server;
        std::vector<Round> rounds;
        std::vector<double> times;  // --samples
        Side lib{};
    };
    Row rows[] = {{"usb 10ms recvs 22B", "", driver.string(), false, {}, {}},
                  {"usb select+recv 22B", "read_wait=select\n", driver.string(), false, {}, {}},
                  {"usb one recv 22B", "read_wait=recv\n", driver.string(), false, {}, {}},
                  {"usb via serve 22B", "", remote.string(), true, {}, {}}};
    constexpr int row_count = static_cast<int>(sizeof rows / sizeof rows[0]);
    const Row& local = rows[0];
    const Row& through_server = rows[row_count - 1];
    const Case c = read_memory_case("usb read_memory 22B");
    std::vector<std::uint8_t> packet = c.packet;
    std::vector<std::uint8_t> reply(64);
    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(o.count));
    std::vector<Round> plain_rounds(static_cast<std::size_t>(o.rounds));
    std::vector<Round> hand_over_rounds(static_cast<std::size_t>(o.rounds));
    std::vector<Round> hop_rounds(static_cast<std::size_t>(o.rounds));
    std::vector<double> plain_times;
    std::int32_t result = 0;
    auto plain = [&] { return socket.exchange(packet.data(), c.send_length, reply.data(), c.reply_length); };
    auto lib = [&] {
        result = library.call(packet.data(), reply.data());
        return result == 0;
    };
    auto round_trip = [&] { return hand_over.exchange(); };
    auto hop_plain = [&] { return hop_socket.exchange(packet.data(), c.send_length, reply.data(), c.reply_length); };
    auto connect_row = [&](const Row& row) {
        if (!row.through_server) {
            std::ofstream settings(library.dir() / "test-driver.txt", std::ios::binary | std::ios::trunc);
            settings << "probe=127.0.0.1:" << o.port << "\n" << row.settings;
        }
        bench::set_environment(probelink::usb_driver_variable, row.driver.c_str());
        result = library.connect_text("USB");
        return result == 0;
    };
    // A new link learns how long its reads take in its first exchanges.
    const int warm = std::max(1, o.count / 10);
    // plain, hand-over, the rows, and the hop's plain side when there is one.
    const int sides = 2 + row_count + (hop ? 1 : 0);
    for (int r = 0; r < o.rounds; ++r) {
        const std::size_t at = static_cast<std::size_t>(r);
        for (int k = 0; k < sides; ++k) {
            const int which = (r + k) % sides;
            Round ignored;
            bool ok = false;
            const char* what = "";
            if (which == 0) {
                what = "plain";
                ok = run_round(1, c.reply_length, times, ignored, plain) &&
                     run_round(o.count, c.reply_length, times, plain_rounds[at], plain,
                               o.samples.empty() ? nullptr : &plain_times);
            } else if (which == 1) {
                what = "hand-over";
                ok = run_round(1, c.reply_length, times, ignored, round_trip) &&
                     run_round(o.count, c.reply_length, times, hand_over_rounds[at], round_trip);
            } else if (which == 2 + row_count) {
                what = "plain to the hop's peer";
                ok = run_round(1, c.reply_length, times, ignored, hop_plain) &&
                     run_round(o.count, c.reply_length, times, hop_rounds[at], hop_plain);
            } else {
                Row& row = rows[which - 2];
                what = row.name;
                row.rounds.emplace_back();
                if (!connect_row(row)) {
                    std::fprintf(stderr, "%s: library connect gave %d\n", row.name, result);
                    if (row.through_server) std::fprintf(stderr, "probelink-serve's log: %s\n", serve_log.c_str());
                    library.disconnect();
                    return false;
                }
                // The timed exchanges are marked in a trace of the process, so
                // that their calls to the system can be counted (strace -f, or
                // Wine's WINEDEBUG=+server): "usb-begin ROW" and "usb-end ROW",
                // ROW the row's name with '-' for each space.
                std::string mark = row.name;
                std::replace(mark.begin(), mark.end(), ' ', '-');
                ok = run_round(warm, c.reply_length, times, ignored, lib);
                bench::trace_mark(("usb-begin " + mark).c_str());
                ok = ok && run_round(o.count, c.reply_length, times, row.rounds.back(), lib,
                                     o.samples.empty() ? nullptr : &row.times);
                bench::trace_mark(("usb-end " + mark).c_str());
                library.disconnect();
            }
            if (!ok) {
                std::fprintf(stderr, "usb: a %s exchange failed (library result %d)\n", what, result);
                library.disconnect();
                return false;
            }
        }
    }
    const Side plain_side = summarise(plain_rounds, o.count);
    for (Row& row : rows) {
        row.lib = summarise(row.rounds, o.count);
        Case shown = c;
        shown.name = row.name;
        // A driver in this process leaves no library figure where the
        // process's whole count is all there is.
        print_case_row(o, shown, plain_side, row.lib, counted && !counts_whole_process);
        std::fflush(stdout);
        // Every row's plain side is the same, measured in the same rounds.
        if (!write_samples(o, row.name, Samples{plain_times, row.times})) return false;
    }
    // The round trip has no plain side: its own figures stand in both.
    const Side trip = summarise(hand_over_rounds, o.count);
    Case shown = c;
    shown.name = "thread hand-over RT";
    print_case_row(o, shown, trip, trip, false);
    for (const Row& row : rows) {
        if (row.through_server) continue;
        const double limit = plain_side.p50_us + trip.p50_us;
        std::printf(
            "%-7s %-19s p50 %.1f us against plain + hand-over %.1f + %.1f = %.1f us: %.2f; cpu %.1f us "
            "against plain %.1f us: %.2f\n",
            o.build.c_str(), row.name, row.lib.p50_us, plain_side.p50_us, trip.p50_us, limit,
            limit > 0 ? row.lib.p50_us / limit : 0, row.lib.cpu_us, plain_side.cpu_us,
            plain_side.cpu_us > 0 ? row.lib.cpu_us / plain_side.cpu_us : 0);
    }
    // What the server adds, in plain round trips, and the goal: against the
    // plain side's round trip, and against one to a peer of the server's own
    // kind when there is one (under Wine both ends of the hop are Wine
    // processes, and each pays Wine's costs of a receive and a send).
    auto goal_line = [&](const char* unit, double round_trip) {
        const double goal = local.lib.p50_us + serve_goal_round_trips * round_trip;
        std::printf(
            "%-7s %-19s p50 %.1f us against local + %.1f plain RT%s %.1f + %.1f x %.1f = %.1f us: %s; it adds %.1f "
            "us, %.2f such RT\n",
            o.build.c_str(), through_server.name, through_server.lib.p50_us, serve_goal_round_trips, unit,
            local.lib.p50_us, serve_goal_round_trips, round_trip, goal,
            through_server.lib.p50_us <= goal ? "met" : "NOT MET", through_server.lib.p50_us - local.lib.p50_us,
            round_trip > 0 ? (through_server.lib.p50_us - local.lib.p50_us) / round_trip : 0);
    };
    goal_line("", plain_side.p50_us);
    if (hop) {
        const Side hop_side = summarise(hop_rounds, o.count);
        goal_line(" to a peer of the server's kind", hop_side.p50_us);
    }
    std::fflush(stdout);
    return true;
}

bool one_exchange(Library& library) {
    std::uint8_t packet[9] = {0x55, 0x32, 0, 0, 0, 0, 0, 0x10, 0};
    std::uint8_t reply[64];
    return library.call(packet, reply) == 0;
}

// The step in which the process's CPU clock advances (10 ms under Wine, far
// finer natively): spins until it has moved twice, for 200 ms at most.
std::int64_t cpu_clock_step_ns() {
    const Clock::time_point give_up = Clock::now() + std::chrono::milliseconds(200);
    const std::int64_t first = bench::process_cpu_ns();
    std::int64_t moved = first;
    while (moved == first && Clock::now() < give_up) moved = bench::process_cpu_ns();
    std::int64_t again = moved;
    while (again == moved && Clock::now() < give_up) again = bench::process_cpu_ns();
    return again > moved ? again - moved : 0;
}

// The CPU the process uses per second of a sleep of the idle time, as text:
// less than one step of the clock reads as below that step.
std::string idle_cpu(const Options& o, std::int64_t step, double& seconds) {
    const std::int64_t cpu = bench::process_cpu_ns();
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(o.idle_ms));
    seconds = us(Clock::now() - start) / 1e6;
    const std::int64_t used = bench::process_cpu_ns() - cpu;
    char value[32];
    if (used < step) {
        std::snprintf(value, sizeof value, "<%.0f", static_cast<double>(step) / 1000.0 / seconds);
    } else {
        std::snprintf(value, sizeof value, "%.1f", static_cast<double>(used) / 1000.0 / seconds);
    }
    return value;
}

// CPU that a connected link uses while nothing is asked of it, beside what
// the process uses with no link open; after the step of the clock that
// measures both.
bool measure_idle(const Options& o, Library& library) {
    const std::int64_t step = cpu_clock_step_ns();
    std::printf("%-7s %-44s %10.1f us\n", o.build.c_str(), "process CPU clock step",
                static_cast<double>(step) / 1000.0);
    double seconds = 0;
    char what[64];
    const std::string unlinked = idle_cpu(o, step, seconds);
    std::snprintf(what, sizeof what, "idle CPU, no link (%.1f s)", seconds);
    std::printf("%-7s %-44s %10s us per s\n", o.build.c_str(), what, unlinked.c_str());
    if (library.connect(o.port) != 0 || !one_exchange(library)) {
        std::fprintf(stderr, "idle: connect or exchange failed\n");
        library.disconnect();
        return false;
    }
    const std::string linked = idle_cpu(o, step, seconds);
    library.disconnect();
    std::snprintf(what, sizeof what, "idle CPU, connected link (%.1f s)", seconds);
    std::printf("%-7s %-44s %10s us per s\n", o.build.c_str(), what, linked.c_str());
    return true;
}

// The mean time of a disconnect, each after a connect and one exchange; and
// how many allocations one such connection makes in all.
bool measure_disconnects(const Options& o, Library& library, std::uint16_t port, const char* peer,
                         double& allocations_per_connection) {
    double total_us = 0;
    const std::uint64_t allocations = bench::allocation_count();
    for (int i = 0; i < o.disconnects; ++i) {
        if (library.connect(port) != 0 || !one_exchange(library)) {
            std::fprintf(stderr, "disconnect (%s): connect or exchange failed\n", peer);
            library.disconnect();
            return false;
        }
        const Clock::time_point start = Clock::now();
        library.disconnect();
        total_us += us(Clock::now() - start);
    }
    allocations_per_connection =
        static_cast<double>(bench::allocation_count() - allocations) / static_cast<double>(o.disconnects);
    char what[64];
    std::snprintf(what, sizeof what, "disconnect, %s (mean of %d)", peer, o.disconnects);
    std::printf("%-7s %-44s %10.1f us\n", o.build.c_str(), what, total_us / o.disconnects);
    return true;
}

bool parse_number(const char* text, int low, int high, int& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < low || v > high) return false;
    out = static_cast<int>(v);
    return true;
}

int peer_main(int argc, char** argv) {
    int answer = 0;
    int hold = 0;
    bool until_stdin_closes = false;
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--until-stdin-closes") {
            until_stdin_closes = true;
        } else if (a == "--peer-port" && i + 1 < argc && parse_number(argv[i + 1], 0, 65535, answer)) {
            ++i;
        } else if (a == "--peer-hold-port" && i + 1 < argc && parse_number(argv[i + 1], 0, 65535, hold)) {
            ++i;
        } else {
            std::fprintf(stderr, "peer: bad argument %s\n", a.c_str());
            return 2;
        }
    }
    return bench::run_peer(static_cast<std::uint16_t>(answer), static_cast<std::uint16_t>(hold), until_stdin_closes);
}

// "all", or links of tcp, serial and usb separated by commas.
bool parse_links(const std::string& text, Options& o) {
    if (text == "all") {
        o.tcp = o.serial = o.usb = true;
        return true;
    }
    o.tcp = o.serial = o.usb = false;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = text.find(',', at);
        const std::string link = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (link == "tcp") {
            o.tcp = true;
        } else if (link == "serial") {
            o.serial = true;
        } else if (link == "usb") {
            o.usb = true;
        } else {
            return false;
        }
        if (comma == std::string::npos) return true;
        at = comma + 1;
    }
}

// 0 done, 1 stop with success (help), 2 a usage error.
int parse(int argc, char** argv, Options& o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        int n = 0;
        auto number = [&](int low, int high) { return value != nullptr && parse_number(value, low, high, n); };
        if (a == "--help" || a == "-h") {
            print_usage();
            return 1;
        } else if (a == "--no-header") {
            o.header = false;
            continue;
        } else if (a == "--rounds" && number(1, 1000)) {
            o.rounds = n;
        } else if (a == "--count" && number(1, 10'000'000)) {
            o.count = n;
        } else if (a == "--port" && number(1, 65535)) {
            o.port = static_cast<std::uint16_t>(n);
        } else if (a == "--hold-port" && number(1, 65535)) {
            o.hold_port = static_cast<std::uint16_t>(n);
        } else if (a == "--hop-peer-port" && number(1, 65535)) {
            o.hop_peer_port = static_cast<std::uint16_t>(n);
        } else if (a == "--idle-ms" && number(0, 600'000)) {
            o.idle_ms = n;
        } else if (a == "--disconnects" && number(0, 10'000)) {
            o.disconnects = n;
        } else if (a == "--library" && value != nullptr) {
            o.library = value;
        } else if (a == "--build" && value != nullptr) {
            o.build = value;
        } else if (a == "--links" && value != nullptr && parse_links(value, o)) {
        } else if (a == "--com" && number(1, 255)) {
            o.com = n;
        } else if (a == "--peer-com" && number(1, 255)) {
            o.peer_com = n;
        } else if (a == "--usb-driver" && value != nullptr) {
            o.usb_driver = value;
        } else if (a == "--samples" && value != nullptr && *value != '\0') {
            o.samples = value;
        } else {
            std::fprintf(stderr, "bad argument %s (see --help)\n", a.c_str());
            return 2;
        }
        ++i;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--peer") == 0) return peer_main(argc, argv);
    Options o;
    if (const int parsed = parse(argc, argv, o); parsed != 0) return parsed == 1 ? 0 : 2;
    if (o.library.empty())
        o.library = (fs::path(bench::program_path()).parent_path() / PROBELINK_LIBRARY_NAME).string();
    if (o.usb_driver.empty())
        o.usb_driver =
            (fs::path(bench::program_path()).parent_path() / (std::string("test_usb_driver_full") + library_suffix))
                .string();

    probelink::socket_layer_start();
    bench::PeerProcess peer;
    if (o.port == 0) {
        std::string error;
        if (!peer.start(o.port, o.hold_port, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
    }
    Library library;
    std::string error;
    if (!library.load(o.library, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    const bool counted = bench::allocation_counting_start(library.handle());

    if (o.header) print_case_header();
    bool ok = !o.tcp || measure_cases(o, library, counted);
    // 115200 baud, 8N1: ten bits a byte.
    const auto at_115200 = std::chrono::nanoseconds(86806);
    if (ok && o.serial) ok = measure_serial(o, library, counted, "serial 22 B", std::chrono::nanoseconds(0));
    if (ok && o.serial) ok = measure_serial(o, library, counted, "serial 115200 paced", at_115200);
    if (ok && o.usb) ok = measure_usb(o, library, counted);
    const bool second_block = ok && ((o.tcp && (o.idle_ms > 0 || o.disconnects > 0)) || paced_serial.wire_us > 0);
    if (second_block) {
        std::printf("\n");
        if (o.header) std::printf("%-7s %-44s %10s\n", "build", "link", "value");
    }
    if (ok && o.tcp && (o.idle_ms > 0 || o.disconnects > 0)) {
        if (o.idle_ms > 0) ok = measure_idle(o, library) && ok;
        if (o.disconnects > 0) {
            double allocations = 0;
            ok = measure_disconnects(o, library, o.port, "peer closes too", allocations) && ok;
            if (o.hold_port != 0) {
                double ignored = 0;
                ok = measure_disconnects(o, library, o.hold_port, "peer never closes", ignored) && ok;
            }
            const char* what = "allocs per connect+exchange+disconnect";
            if (counted) {
                std::printf("%-7s %-44s %10.1f\n", o.build.c_str(), what, allocations);
            } else {
                std::printf("%-7s %-44s %10s\n", o.build.c_str(), what, "n/a");
            }
        }
    }
    if (ok && paced_serial.wire_us > 0) {
        std::printf("%-7s %-44s %10.1f us\n", o.build.c_str(), "serial 115200: wire time of one exchange",
                    paced_serial.wire_us);
        std::printf("%-7s %-44s %10.2f\n", o.build.c_str(), "serial 115200: library p50 / wire time",
                    paced_serial.library_p50_us / paced_serial.wire_us);
    }
    return ok ? 0 : 1;
}
