// A status page over a made-up snapshot that moves as it is read: a lease
// held by one client and two waiting, the exchanges counting up, a
// histogram per command that grows in proportion (so its bars keep their
// heights). Prints its port, then serves until it is ended.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "serve_time.h"
#include "status_server.h"

using namespace probelink::serve;

namespace {

const std::uint64_t read_counts[latency_buckets] = {0, 2, 10, 40, 20, 8, 4, 1, 0, 0, 0, 1};
const std::uint64_t write_counts[latency_buckets] = {3, 12, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0};

ServeStatus snapshot(std::uint64_t n, std::int64_t started) {
    ServeStatus s;
    const std::int64_t now = now_ms();
    s.service = "usb";
    s.listen = "127.0.0.1:19020";
    s.driver_path = "/opt/probe/lib/libprobe-driver.so";
    s.driver_loaded = true;
    s.probe_reported = 1;
    s.held = true;
    s.holder = {"127.0.0.1:50123", "m\xc3\xbcller's bench, probelink (pid 4242)", started - 95000};
    s.waiters = {{"127.0.0.1:50140", "ci-runner (pid 981)", started - 4000},
                 {"127.0.0.1:50152", "second bench (pid 1200)", started - 1500}};
    s.leases = 3;
    s.exchanges = 300 + 7 * n;
    s.bytes_out = 48 * s.exchanges;
    s.bytes_in = 1030 * s.exchanges;
    s.connections = 5;
    s.refused = 1;
    CommandLatency read{"ReadMemory", 0, {}}, write{"WriteRegister", 0, {}};
    for (std::size_t i = 0; i < latency_buckets; ++i) {
        read.counts.push_back(read_counts[i] * (n + 1));
        write.counts.push_back(write_counts[i] * (n + 1));
        read.exchanges += read.counts.back();
        write.exchanges += write.counts.back();
    }
    s.latency = {read, write};
    s.last_errors = {time_text(started - 60000) + " driver read gave nothing (the probe was unplugged)",
                     time_text(started - 30000) + " 127.0.0.1:50101: closed before any driver call"};
    s.now_ms = now;
    s.started_ms = started - 3725000;
    return s;
}

}  // namespace

int main() {
    std::atomic<std::uint64_t> reads{0};
    const std::int64_t started = now_ms();
    StatusServer server([&] { return snapshot(reads++, started); }, AddressFilter{},
                        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    std::string error;
    if (!server.start("127.0.0.1", 0, error)) {
        std::fprintf(stderr, "status_fixture: %s\n", error.c_str());
        return 1;
    }
    std::printf("%u\n", server.port());
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
