// Probe packet rules: the frame marker, big-endian counts, the check byte, and
// the send and reply length of every command.
#pragma once

#include <cstdint>

namespace probelink {

inline constexpr std::int32_t max_send_length = 65551;   // see probelink.h
inline constexpr std::int32_t max_reply_length = 65546;  // see probelink.h

// Byte 0 of a probe packet: any value from 0x55 to 0x64.
constexpr bool is_frame_marker(std::uint8_t b) { return b >= 0x55 && b <= 0x64; }

// The first `count` bytes, most significant first. 0 for a count of 0 or
// less; -1 (and nothing read) for a count above 4.
std::int32_t read_be(const std::uint8_t* bytes, std::int32_t count);

// Two's complement of the 8-bit sum of the bytes: bytes and check byte sum to
// 0 modulo 256. 0 for a count of 0 or less.
std::uint8_t frame_checksum(const std::uint8_t* bytes, std::int32_t count);

// What the length rules need to know besides the packet.
struct LengthContext {
    std::int8_t major = 0;  // the probe's major version, signed
    bool usb_link = false;  // the current link is USB
};

enum class LengthResult {
    ok,       // both lengths written
    no_rule,  // the code has no rule; nothing written
    refused,  // the header asks for lengths outside the bounds; nothing written
};

// The header byte of a probe packet that is a signed count of 0x80 or more,
// which is no real command of its kind and is refused whatever lengths it
// would give; -1 when there is none. The first such byte, where a command has
// two.
int refused_count_byte(const std::uint8_t* packet);

// Works out the send and reply length of a probe packet from its header.
// Relies on the packet holding at least 8 bytes; a byte past index 7 is read
// only when it lies within the send length that the rule arrives at. Every
// length is checked against 1..max_send_length and 1..max_reply_length.
LengthResult compute_lengths(const std::uint8_t* packet, LengthContext context, std::int32_t& send_length,
                             std::int32_t& reply_length);

}  // namespace probelink
