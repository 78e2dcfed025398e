#include "packet/packet.h"

#include "packet/command_table.h"

namespace probelink {

std::int32_t read_be(const std::uint8_t* bytes, std::int32_t count) {
    if (count > 4) return -1;
    std::uint32_t value = 0;
    for (std::int32_t i = 0; i < count; ++i) value = (value << 8) | bytes[i];
    return static_cast<std::int32_t>(value);
}

std::uint8_t frame_checksum(const std::uint8_t* bytes, std::int32_t count) {
    std::uint8_t sum = 0;
    for (std::int32_t i = 0; i < count; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    return static_cast<std::uint8_t>(-sum);
}

namespace {

// Lengths are worked out in 64 bits so that no count can wrap them back into
// range. Bytes 0 to 7 are always there. Every rule that reads further reads
// only bytes below the send length it arrives at (the counts lie in front of
// the data they count), and the two rules whose read positions follow a count
// from the packet check that count against the send bound first.
struct Lengths {
    std::int64_t send;
    std::int64_t reply;
};

std::int64_t be16(const std::uint8_t* p, std::int64_t k) { return read_be(p + k, 2); }
std::int64_t be32u(const std::uint8_t* p, std::int64_t k) { return static_cast<std::uint32_t>(read_be(p + k, 4)); }
std::int64_t s8(const std::uint8_t* p, int k) { return static_cast<std::int8_t>(p[k]); }

bool send_in_bounds(std::int64_t send) { return send >= 1 && send <= max_send_length; }

// Adds the scatter entry lengths L(i) = be32(14 + 12·i) for i < n to `total`.
// The caller has checked 12·n against the send bound, and every L(i) lies
// below 12·n + 10, within the send length of both scatter rules. Stops as soon
// as the total passes `limit`.
std::int64_t add_entry_lengths(const std::uint8_t* p, std::int64_t n, std::int64_t total, std::int64_t limit) {
    for (std::int64_t i = 0; i < n && total <= limit; ++i) total += be32u(p, 14 + 12 * i);
    return total;
}

}  // namespace

int refused_count_byte(const std::uint8_t* p) {
    const CommandInfo* row = find_command(p[1]);
    if (row == nullptr) return -1;
    const auto negative = [p](int k) { return s8(p, k) < 0 ? k : -1; };
    switch (row->rule) {
        case LengthRule::multiple_target:
            // 0x80 and above would widen to 65,413 and more, where the real
            // command carries at most 127 bytes.
            return negative(5);
        case LengthRule::read_register:
            // Register numbers and byte counts: a negative one is no real
            // command, whatever the sum comes to.
            return negative(3) >= 0 ? 3 : negative(5);
        case LengthRule::write_register:
            return negative(4);
        case LengthRule::read_memory:
            return negative(7);
        default:
            return -1;
    }
}

LengthResult compute_lengths(const std::uint8_t* p, LengthContext context, std::int32_t& send_length,
                             std::int32_t& reply_length) {
    const CommandInfo* row = find_command(p[1]);
    if (row == nullptr || row->rule == LengthRule::none) return LengthResult::no_rule;

    if (refused_count_byte(p) >= 0) return LengthResult::refused;
    Lengths l{row->send, row->reply};
    switch (row->rule) {
        case LengthRule::none:
        case LengthRule::fixed:
            break;
        case LengthRule::cfg_fpga:
            l = {be16(p, 2) + row->send, row->reply};
            break;
        case LengthRule::cfg_can:
            l = {be16(p, 3) + row->send, row->reply};
            break;
        case LengthRule::multiple_target:
            l = {s8(p, 5) + row->send, row->reply};
            break;
        case LengthRule::single_step:
            l.send = context.major < 2 ? 3 : 5;
            break;
        case LengthRule::read_register:
            l = {row->send, 4 * (s8(p, 3) - s8(p, 5)) + row->reply};
            break;
        case LengthRule::write_register:
            l = {s8(p, 4) + row->send, row->reply};
            break;
        case LengthRule::read_memory:
            l = {row->send, s8(p, 7) + row->reply};
            break;
        case LengthRule::write_large_memory:
            l = {be16(p, 9) + row->send, row->reply};
            break;
        case LengthRule::read_large_memory:
            l = {row->send, be16(p, 8) + row->reply};
            break;
        case LengthRule::tag_ram:
            l = {row->send, be16(p, 6) + row->reply};
            break;
        case LengthRule::download:
            l = {be16(p, 11) + row->send + (context.major >= 2 || context.usb_link ? 3 : 0), row->reply};
            break;
        case LengthRule::read_scatter_memory:
        case LengthRule::write_scatter_memory: {
            const std::int64_t n = be32u(p, 2);
            const std::int64_t entries = row->send_per_entry * n;
            if (!send_in_bounds(entries + row->send)) return LengthResult::refused;
            if (row->rule == LengthRule::read_scatter_memory) {
                l = {entries + row->send, add_entry_lengths(p, n, row->reply, max_reply_length)};
            } else {
                l = {add_entry_lengths(p, n, entries + row->send, max_send_length), row->reply};
            }
            break;
        }
        case LengthRule::scatter_by_count: {
            const std::int64_t n = be32u(p, 2);
            l = {row->send_per_entry * n + row->send, row->reply_per_entry * n + row->reply};
            break;
        }
        case LengthRule::outport: {
            const std::int64_t m = be16(p, 6) * p[8];
            if (!send_in_bounds(m + row->send)) return LengthResult::refused;
            l = {m + row->send + 9 * be16(p, 9 + m) + 9 * be16(p, 11 + m), row->reply};
            break;
        }
        case LengthRule::inport:
            l = {row->send + 9 * be16(p, 9) + 9 * be16(p, 11), be16(p, 6) * p[8] + row->reply};
            break;
    }

    if (!send_in_bounds(l.send) || l.reply < 1 || l.reply > max_reply_length) {
        return LengthResult::refused;
    }
    send_length = static_cast<std::int32_t>(l.send);
    reply_length = static_cast<std::int32_t>(l.reply);
    return LengthResult::ok;
}

}  // namespace probelink
