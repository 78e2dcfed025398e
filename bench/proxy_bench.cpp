// Throughput through probelink-sim's recording proxy against direct: the
// built library, loaded by path, reads 64 KiB with read_large_memory (65546
// reply bytes) from the virtual probe, straight and through the proxy (in
// this process, recording into a capture file in the temporary directory),
// in interleaved rounds; the median of each and their ratio. Three probes:
// one that answers at once on loopback (all that the proxy adds shows), and
// two behind a network link paced as a real probe's, 1 Gbit/s and 100 Mbit/s.
// With --via, another forwarder (listening at PORT and passing each
// connection on to 127.0.0.1:N) is measured in the same rounds against the
// same probes, which then listen at N one after another. With --probes the
// three probes run elsewhere (probelink-sim, with --link-rate 1000 and 100
// for the paced ones), at those ports, and --via names a forwarder to each.
//   proxy_bench [--rounds N] [--count N] [--via PORT --probe-port N]
//   proxy_bench --probes PORT,PORT,PORT [--via PORT,PORT,PORT]
// Each row is also printed as one line for machines:
//   data PROBE DIRECT_MBPS PROXY_MBPS VIA_MBPS   (VIA_MBPS "-" without --via)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_library.h"
#include "packet/packet.h"
#include "platform/socket.h"
#include "proxy.h"
#include "virtual_probe.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::Library;

constexpr char library_file[] = PROBELINK_LIBRARY_NAME;

std::string program_dir(const char* argv0) {
    const fs::path p(argv0);
    return p.has_parent_path() ? p.parent_path().string() : ".";
}

// MB/s of reply bytes over `count` reads of 64 KiB on a link to `port`; 0 when
// an exchange fails.
double measure(Library& lib, std::uint16_t port, int count) {
    if (lib.connect(port) != 0) return 0;
    std::vector<std::uint8_t> packet(static_cast<std::size_t>(probelink::max_send_length) + 16, 0);
    std::vector<std::uint8_t> reply(static_cast<std::size_t>(probelink::max_reply_length) + 16, 0);
    const std::uint8_t read_large[] = {0x55, 0x41, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0};
    std::memcpy(packet.data(), read_large, sizeof read_large);
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (lib.call(packet.data(), reply.data()) != 0) {
            lib.disconnect();
            return 0;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    lib.disconnect();
    return static_cast<double>(count) * probelink::max_reply_length / seconds / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

struct Row {
    const char* name;
    const char* key;  // the probe's name in the data line
    std::chrono::nanoseconds byte_time;
    int count_divisor;  // a paced probe's exchanges take longer: fewer of them
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    int count = 200;
    int probe_port = 0;
    std::vector<int> vias, probes;  // one port for each row, or one for all
    const auto ports = [](const char* text) {
        std::vector<int> list;
        for (const char* p = text; *p != 0;) {
            list.push_back(std::atoi(p));
            while (*p != 0 && *p != ',') ++p;
            if (*p == ',') ++p;
        }
        return list;
    };
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--count") == 0) count = std::max(1, std::atoi(argv[i + 1]));
        if (std::strcmp(argv[i], "--via") == 0) vias = ports(argv[i + 1]);
        if (std::strcmp(argv[i], "--probe-port") == 0) probe_port = std::atoi(argv[i + 1]);
        if (std::strcmp(argv[i], "--probes") == 0) probes = ports(argv[i + 1]);
    }
    const bool outside = !probes.empty();
    const int via = vias.empty() ? 0 : vias[0];
    if ((outside && (probes.size() != 3 || (!vias.empty() && vias.size() != 3))) ||
        (!outside && (via != 0) != (probe_port != 0))) {
        std::fprintf(stderr,
                     "proxy_bench: --via PORT goes with --probe-port N, and --probes takes three ports, as --via "
                     "does then\n");
        return 2;
    }
    probelink::socket_layer_start();
    Library lib;
    std::string error;
    if (!lib.load((fs::path(program_dir(argv[0])) / library_file).string(), error)) {
        std::fprintf(stderr, "proxy_bench: %s\n", error.c_str());
        return 1;
    }
    const std::string capture = (lib.dir() / "bench.pcapng").string();
    probelink::capture::Recording recording;
    if (!recording.open(capture, {"proxy_bench"}, error)) {
        std::fprintf(stderr, "proxy_bench: %s\n", error.c_str());
        return 1;
    }
    using std::chrono::nanoseconds;
    const std::vector<Row> rows = {{"loopback, instant probe", "loopback", nanoseconds(0), 1},
                                   {"probe link 1 Gbit/s", "1Gbit/s", nanoseconds(8), 2},
                                   {"probe link 100 Mbit/s", "100Mbit/s", nanoseconds(80), 10}};
    std::printf("read_large_memory of 64 KiB (65546 reply bytes), median MB/s of %d rounds%s:\n", rounds,
                outside    ? "; the probes at --probes; via: the forwarders at --via, recording nothing"
                : via != 0 ? "; via: the forwarder at --via, recording nothing"
                           : "");
    if (via != 0) {
        std::printf("  %-26s %9s %9s %9s %7s %7s %14s\n", "probe", "direct", "proxied", "via", "ratio", "/via",
                    "added per read");
    } else {
        std::printf("  %-26s %9s %9s %7s %14s\n", "probe", "direct", "proxied", "ratio", "added per read");
    }
    std::vector<std::string> data;
    bool ok = true;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        const Row& row = rows[k];
        probelink::sim::SimOptions options;
        options.keep_requests = false;
        options.link_byte_time = row.byte_time;
        probelink::sim::VirtualProbe own(options);
        std::uint16_t probe = 0;
        if (outside) {
            probe = static_cast<std::uint16_t>(probes[k]);
        } else if (own.listen_tcp("127.0.0.1", static_cast<std::uint16_t>(probe_port))) {
            probe = own.port();
        } else {
            std::fprintf(stderr, "proxy_bench: the probe cannot listen on port %d\n", probe_port);
            return 1;
        }
        const int through = vias.empty() ? 0 : vias[outside ? k : 0];
        probelink::capture::TcpProxy proxy(recording, 0x0100007F, probe, nullptr);
        if (!proxy.listen("127.0.0.1", 0)) return 1;
        const int n = std::max(1, count / row.count_divisor);
        std::vector<double> direct, proxied, forwarded;
        for (int r = 0; r < rounds; ++r) {
            direct.push_back(measure(lib, probe, n));
            proxied.push_back(measure(lib, proxy.port(), n));
            if (via != 0) forwarded.push_back(measure(lib, static_cast<std::uint16_t>(through), n));
        }
        proxy.stop();
        const double d = median(direct), p = median(proxied), v = median(forwarded);
        // The time the proxy adds to each read, from the two medians.
        const double added_us = d > 0 && p > 0 ? (1 / p - 1 / d) * probelink::max_reply_length : 0;
        if (via != 0) {
            std::printf("  %-26s %9.1f %9.1f %9.1f %7.2f %7.2f %11.0f us\n", row.name, d, p, v, d > 0 ? p / d : 0.0,
                        v > 0 ? p / v : 0.0, added_us);
        } else {
            std::printf("  %-26s %9.1f %9.1f %7.2f %11.0f us\n", row.name, d, p, d > 0 ? p / d : 0.0, added_us);
        }
        char line[128];
        char via_text[32] = "-";
        if (via != 0) std::snprintf(via_text, sizeof via_text, "%.1f", v);
        std::snprintf(line, sizeof line, "data %s %.1f %.1f %s", row.key, d, p, via_text);
        data.push_back(line);
        ok = ok && d > 0 && p > 0 && (via == 0 || v > 0);
    }
    recording.close();
    std::printf("  (recorded %.1f MB of capture)\n", static_cast<double>(fs::file_size(capture)) / 1e6);
    for (const std::string& line : data) std::printf("%s\n", line.c_str());
    return ok ? 0 : 1;
}
