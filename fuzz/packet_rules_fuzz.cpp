// Packets from the fuzzer through the length rules. A packet whose rule gives
// lengths is run again in a buffer of exactly the size the rule says the
// packet has (at least 8 bytes): the rule must read nothing past it and come
// to the same lengths.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "packet/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace probelink;
    if (size < 2) return 0;
    const LengthContext context{static_cast<std::int8_t>(data[0]), (data[1] & 1) != 0};
    data += 2;
    size -= 2;

    std::vector<std::uint8_t> padded(static_cast<std::size_t>(max_send_length) + 16, 0);
    std::memcpy(padded.data(), data, std::min(size, padded.size()));
    std::int32_t send = 0, reply = 0;
    if (compute_lengths(padded.data(), context, send, reply) != LengthResult::ok) return 0;
    if (send < 1 || send > max_send_length || reply < 1 || reply > max_reply_length) std::abort();

    std::vector<std::uint8_t> exact(padded.begin(), padded.begin() + std::max<std::int32_t>(send, 8));
    exact.shrink_to_fit();
    std::int32_t send2 = 0, reply2 = 0;
    if (compute_lengths(exact.data(), context, send2, reply2) != LengthResult::ok || send2 != send || reply2 != reply) {
        std::abort();
    }
    return 0;
}
