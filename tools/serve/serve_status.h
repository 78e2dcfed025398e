// What probelink-serve shows on its status page: a snapshot, taken under
// the service's lock and then turned into JSON and the page without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probelink::serve {

struct ClientText {
    std::string address;    // "A.B.C.D:PORT" of its control connection
    std::string name;       // what the client says it is: host, program, process
    std::int64_t since_ms;  // since 1970, when it took the lease or began to wait
};

struct CommandLatency {
    std::string command;                // the command's name, or "0xNN" for a code the table lacks
    std::uint64_t exchanges = 0;
    std::vector<std::uint64_t> counts;  // exchanges per bucket, bucket i: below latency_bucket_us(i)
};

// The upper edge of latency bucket `i`, in microseconds: 50, 100, 200, 500,
// 1000, 2000, 5000, ... (the last bucket has no upper edge: 0 here).
std::uint64_t latency_bucket_us(std::size_t i);
inline constexpr std::size_t latency_buckets = 12;

struct ServeStatus {
    std::string service;              // "usb"
    std::string listen;               // "A.B.C.D:PORT"
    bool token_required = false;
    std::vector<std::string> allowed;  // networks beyond loopback, as given
    std::string driver_path;          // the driver found, empty when none was
    std::string driver_problem;       // why none could be loaded, empty when it could
    bool driver_loaded = false;       // loaded now (while a lease is held)
    int probe_reported = -1;          // the last IsUsbConnected: 1 yes, 0 no, -1 never asked
    bool held = false;
    ClientText holder;                // when held
    std::vector<ClientText> waiters;  // in the order they came
    std::uint64_t leases = 0;         // leases given since the start
    std::uint64_t exchanges = 0;      // driver writes answered by a read
    std::uint64_t bytes_out = 0;      // written to the driver
    std::uint64_t bytes_in = 0;       // read from the driver
    std::uint64_t connections = 0;    // accepted since the start
    std::uint64_t refused = 0;        // closed before any driver call
    std::vector<CommandLatency> latency;  // per command, each with exchanges
    std::vector<std::string> last_errors;  // newest last, at most 20, each with its time
    std::int64_t now_ms = 0;          // since 1970
    std::int64_t started_ms = 0;
};

}  // namespace probelink::serve
