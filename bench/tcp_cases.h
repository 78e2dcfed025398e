// The benchmarks' TCP rows, each a real probe command with the lengths the
// library's rules give it, and the percentile that both harnesses report.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "packet/packet.h"

namespace bench {

struct Case {
    const char* name;  // the row's name in a table
    const char* key;   // the row's short name on a command line (call_count --cases)
    std::vector<std::uint8_t> packet;
    int divisor;  // exchanges per round are the count divided by this
    std::int32_t send_length = 0;
    std::int32_t reply_length = 0;
};

inline std::vector<Case> make_cases() {
    std::vector<Case> cases = {
        // "read_memory" of 16 bytes: 9 bytes out, 22 back.
        {"read_memory 22 B", "22", {0x55, 0x32, 0, 0, 0, 0, 0, 0x10, 0}, 1},
        // "read_large_memory" of 4096 and of 65535 bytes: 11 out, 11 of frame back.
        {"read_large 4107 B", "4107", {0x55, 0x41, 0, 0, 0, 0, 0, 0, 0x10, 0x00, 0}, 1},
        {"read_large 65546 B", "65546", {0x55, 0x41, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0}, 4},
        // The same "read_memory" to a probe that takes 200 us to answer, as
        // real probes take their time (the peer delays a request whose frame
        // marker is 0x56).
        {"read_memory 200us", "200us", {0x56, 0x32, 0, 0, 0, 0, 0, 0x10, 0}, 4},
    };
    // The plain side sends and awaits what the library's rules say.
    for (Case& c : cases) {
        if (probelink::compute_lengths(c.packet.data(), probelink::LengthContext{}, c.send_length, c.reply_length) !=
            probelink::LengthResult::ok) {
            std::fprintf(stderr, "%s: the packet rules give no lengths\n", c.name);
            std::exit(1);
        }
    }
    return cases;
}

// The nearest-rank percentile of sorted times.
inline double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

}  // namespace bench
