// Makes exchanges against the benchmark's peer, plain and through the built
// library, and little else: scripts/bench-calls.sh runs it under strace -f
// (natively) or with the Wine server's trace (under Wine) and counts what one
// exchange costs the whole process. Each batch of N exchanges of one case
// and side is marked in the trace before and after (bench::trace_mark with
// "call-count-begin SIDE CASE" and "call-count-end SIDE CASE"), after a few
// untimed ones on the same connection, so that the connect, the load and the
// exit stay outside the count.
//   call_count --port N [--count N] [--cases 22,4107,65546,200us] [--library PATH]
//              [--times --repeat R]
//
// With --times it is also a timing harness of its own, unlike the round-trip
// benchmark's interleaved rounds: for each case, R blocks of N exchanges on
// each side in turn (plain first in odd blocks, the library first in even
// ones), on connections made once, every exchange timed; it prints each
// side's p50 and p99 over all its blocks, and their ratios.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_library.h"
#include "bench_system.h"
#include "packet/packet.h"
#include "plain_link.h"
#include "platform/socket.h"
#include "tcp_cases.h"

namespace {

constexpr int warm_up = 20;

int usage() {
    std::fprintf(stderr,
                 "call_count --port N [--count N] [--cases 22,4107,65546,200us] [--library PATH] [--times "
                 "--repeat R]\n");
    return 2;
}

using Clock = std::chrono::steady_clock;

// Every timed exchange of one side, in microseconds (--times).
std::vector<double>* timing = nullptr;

void mark(const char* edge, const char* side, const char* name) {
    bench::trace_mark((std::string("call-count-") + edge + " " + side + " " + name).c_str());
}

// Runs `exchange` warm_up times, then `count` times between the marks.
template <typename Exchange>
bool batch(const char* side, const bench::Case& p, int count, Exchange exchange) {
    for (int i = 0; i < warm_up; ++i) {
        if (!exchange()) return false;
    }
    mark("begin", side, p.key);
    for (int i = 0; i < count; ++i) {
        const Clock::time_point start = Clock::now();
        if (!exchange()) return false;
        if (timing != nullptr)
            timing->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    mark("end", side, p.key);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 0;
    int count = 1000;
    std::string cases = "22,4107,65546,200us";
    std::string library_path;
    bool times = false;
    int repeat = 1;
    for (int i = 1; i < argc; i += 2) {
        if (std::strcmp(argv[i], "--times") != 0 && i + 1 >= argc) return usage();
        const std::string a = argv[i];
        if (a == "--port") {
            port = std::atoi(argv[i + 1]);
        } else if (a == "--count") {
            count = std::atoi(argv[i + 1]);
        } else if (a == "--cases") {
            cases = argv[i + 1];
        } else if (a == "--library") {
            library_path = argv[i + 1];
        } else if (a == "--repeat") {
            repeat = std::atoi(argv[i + 1]);
        } else if (a == "--times") {
            times = true;
            --i;  // takes no value
        } else {
            return usage();
        }
    }
    if (port < 1 || port > 65535 || count < 1 || repeat < 1 || (repeat > 1 && !times)) return usage();
    if (times)
        std::printf("%-7s %-19s %9s %9s %6s %9s %9s %6s\n", "harness", "case", "p50:plain", "p50:lib", "ratio",
                    "p99:plain", "p99:lib", "ratio");
    if (library_path.empty())
        library_path = (std::filesystem::path(bench::program_path()).parent_path() / PROBELINK_LIBRARY_NAME).string();
    probelink::socket_layer_start();
    bench::Library library;
    std::string error;
    if (!library.load(library_path, error)) {
        std::fprintf(stderr, "call_count: %s\n", error.c_str());
        return 1;
    }
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(probelink::max_reply_length) + 8);

    for (const bench::Case& p : bench::make_cases()) {
        if (("," + cases + ",").find(std::string(",") + p.key + ",") == std::string::npos) continue;
        const std::int32_t send_length = p.send_length;
        const std::int32_t reply_length = p.reply_length;
        std::vector<std::uint8_t> request = p.packet;

        bench::PlainLink link;
        if (!link.connect(static_cast<std::uint16_t>(port))) {
            std::fprintf(stderr, "call_count: plain connect to 127.0.0.1:%d failed\n", port);
            return 1;
        }
        if (const std::int32_t r = library.connect(static_cast<std::uint16_t>(port)); r != 0) {
            std::fprintf(stderr, "call_count: library connect to 127.0.0.1:%d gave %d\n", port, r);
            return 1;
        }
        std::vector<double> plain_times;
        std::vector<double> library_times;
        std::int32_t result = 0;
        auto plain_exchange = [&] { return link.exchange(request.data(), send_length, reply.data(), reply_length); };
        auto library_exchange = [&] {
            result = library.call(request.data(), reply.data());
            return result == 0;
        };
        for (int r = 0; r < repeat; ++r) {
            for (int half = 0; half < 2; ++half) {
                const bool plain = (half == 0) == (r % 2 == 0);
                timing = times ? (plain ? &plain_times : &library_times) : nullptr;
                const bool ok =
                    plain ? batch("plain", p, count, plain_exchange) : batch("library", p, count, library_exchange);
                if (!ok) {
                    std::fprintf(stderr, "call_count: a %s exchange of case %s failed (library result %d)\n",
                                 plain ? "plain" : "library", p.key, result);
                    return 1;
                }
            }
        }
        timing = nullptr;
        if (times) {
            std::sort(plain_times.begin(), plain_times.end());
            std::sort(library_times.begin(), library_times.end());
            using bench::percentile;
            const double p50[2] = {percentile(plain_times, 0.50), percentile(library_times, 0.50)};
            const double p99[2] = {percentile(plain_times, 0.99), percentile(library_times, 0.99)};
            std::printf("%-7s %-19s %9.1f %9.1f %6.2f %9.1f %9.1f %6.2f\n", "blocks", p.name, p50[0], p50[1],
                        p50[0] > 0 ? p50[1] / p50[0] : 0, p99[0], p99[1], p99[0] > 0 ? p99[1] / p99[0] : 0);
            std::fflush(stdout);
        }
        library.disconnect();
    }
    return 0;
}
