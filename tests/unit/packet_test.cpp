/*
 * Checks how a packet's header bytes turn into the number of bytes to send and to receive, along
 * with the big-endian reads, checksum, marker range and command table around that. A length case
 * goes through check(), which copies its bytes into a buffer without slack, calls compute_lengths
 * and compares the result and both lengths. scatter() builds the packets that carry a list of
 * entries. The cases run from accepted headers through codes without a rule and refused headers to
 * the longest lengths allowed.
 */
#include "packet/packet.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

#include "packet/command_table.h"

namespace probelink {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The result is a signed 32-bit value, so four bytes with the top bit set come out negative. A
// count of 0 or less gives 0, and a count of 5, more than 32 bits can hold, gives -1.
TEST(ReadBe, TakesCountBytesMostSignificantFirst) {
    const std::uint8_t b[] = {0x01, 0x02, 0x03, 0x04, 0x05};
    const std::uint8_t high[] = {0x80, 0x00, 0x00, 0x01};
    EXPECT_EQ(read_be(b, 1), 0x01);
    EXPECT_EQ(read_be(b, 2), 258);
    EXPECT_EQ(read_be(b, 4), 0x01020304);
    EXPECT_EQ(read_be(high, 4), static_cast<std::int32_t>(0x80000001u));
    EXPECT_EQ(read_be(b, 0), 0);
    EXPECT_EQ(read_be(b, -3), 0);
    EXPECT_EQ(read_be(nullptr, 5), -1);  // reads nothing
}

TEST(FrameChecksum, MakesTheFrameSumToZero) {
    struct Case {
        Bytes bytes;
        std::uint8_t check;
    };
    // The check byte is the low byte of the sum, negated. F1 + 00 + FF is 0x1F0, whose low byte F0
    // needs 0x10 to wrap to 0.
    const Case cases[] = {
        {{0xF1, 0x00, 0x00}, 0x0F},       {{0xF1, 0x00, 0xFF}, 0x10}, {{0xF1, 0x00, 0x01}, 0x0E}, {{0x00}, 0x00},
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0x04},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(frame_checksum(c.bytes.data(), static_cast<std::int32_t>(c.bytes.size())), c.check);
    }
    EXPECT_EQ(frame_checksum(nullptr, 0), 0);
    EXPECT_EQ(frame_checksum(nullptr, -1), 0);
}

TEST(FrameMarker, IsOneOfSixteenValues) {
    for (int b = 0; b < 256; ++b) EXPECT_EQ(is_frame_marker(static_cast<std::uint8_t>(b)), b >= 0x55 && b <= 0x64) << b;
}

// Lengths of a packet whose bytes are laid out as the case gives them. The
// buffer is exactly as long as the bytes given (at least 8, what every packet
// holds), so that the sanitizers see any read past it.
struct LengthCase {
    std::string what;
    Bytes bytes;
    // Signed, so a version byte of 0x80 is -128 and counts as older than 2.
    std::int8_t major;
    bool usb;
    LengthResult result;
    // Both lengths are compared only when the result is ok; the zeros in other cases are fillers.
    std::int32_t send;
    std::int32_t reply;
};

// Bytes that a case leaves out become zeros, so a count it does not give reads as 0.
Bytes at_least_8(Bytes b) {
    if (b.size() < 8) b.resize(8, 0);
    // Spare capacity behind the last byte could hide a read that goes too far.
    b.shrink_to_fit();
    return b;
}

// A scatter packet: code, entry count n, and entry lengths L(i) every 12
// bytes from byte 14, the buffer as long as the send length says.
Bytes scatter(std::uint8_t code, std::uint32_t n, const std::vector<std::uint32_t>& lengths, std::size_t size) {
    // The count n and the lengths are set apart, so a case can claim more entries than it fills
    // in. Nothing checks the writes: for a last given entry e, size must be at least 18 + 12e.
    Bytes p(size, 0);
    p[0] = 0x55;
    p[1] = code;
    for (int i = 0; i < 4; ++i) p[2 + i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    for (std::size_t e = 0; e < lengths.size(); ++e) {
        for (int i = 0; i < 4; ++i) p[14 + 12 * e + i] = static_cast<std::uint8_t>(lengths[e] >> (24 - 8 * i));
    }
    return p;
}

void check(const LengthCase& c) {
    const Bytes p = at_least_8(c.bytes);
    // An accepted length is never negative, so -7777 still there after the call shows that the
    // output was left alone.
    std::int32_t send = -7777;
    std::int32_t reply = -7777;
    EXPECT_EQ(compute_lengths(p.data(), {c.major, c.usb}, send, reply), c.result) << c.what;
    if (c.result == LengthResult::ok) {
        EXPECT_EQ(send, c.send) << c.what;
        EXPECT_EQ(reply, c.reply) << c.what;
    } else {
        EXPECT_EQ(send, -7777) << c.what << ": nothing written";
        EXPECT_EQ(reply, -7777) << c.what << ": nothing written";
    }
}

// no_rule means that the code has no length rule; refused means that it has one, but the packet's
// counts break the bounds.
constexpr auto ok = LengthResult::ok;
constexpr auto no_rule = LengthResult::no_rule;
constexpr auto refused = LengthResult::refused;

TEST(ComputeLengths, FixedAndFormulaRules) {
    // The expected numbers follow from the counts in the bytes. Registers 5 down to 1 include both
    // ends, so the reply is 5 * 4 + 6 = 26. A write_register count of 0x7F gives a send of 127 + 7
    // = 134, and a read_memory count of 0x7F gives a reply of 127 + 6 = 133.
    const LengthCase cases[] = {
        {"0x00", {0x55, 0x00}, 0, false, ok, 3, 5},
        {"get_version", {0x55, 0x01}, 0, false, ok, 3, 15},
        {"0x04", {0x55, 0x04}, 0, false, ok, 11, 13},
        {"0x71", {0x55, 0x71}, 0, false, ok, 4, 6},
        {"Target connect", {0x55, 0xD6}, 0, false, ok, 8, 1000},
        {"set_connect", {0x55, 0xF0}, 0, false, ok, 7, 5},
        {"cfg_fpga count 256", {0x55, 0x02, 0x01, 0x00}, 0, false, ok, 261, 5},
        {"cfg_fpga count 65535", {0x55, 0x02, 0xFF, 0xFF}, 0, false, ok, 65540, 5},
        {"cfg_can count one byte later", {0x55, 0x03, 0x00, 0x01, 0x00}, 0, false, ok, 262, 5},
        {"multiple target 40", {0x55, 0x1A, 0, 0, 0, 40}, 0, false, ok, 45, 5},
        {"multiple target 0", {0x55, 0x1A, 0, 0, 0, 0}, 0, false, ok, 5, 5},
        {"multiple target 127, the most", {0x55, 0x1A, 0, 0, 0, 0x7F}, 0, false, ok, 132, 5},
        {"single_step no version", {0x55, 0x25}, 0, false, ok, 3, 5},
        {"single_step major 1", {0x55, 0x25}, 1, false, ok, 3, 5},
        {"single_step major 2", {0x55, 0x25}, 2, false, ok, 5, 5},
        {"single_step major 0x80", {0x55, 0x25}, -128, false, ok, 3, 5},
        {"read_register 5..1", {0x55, 0x30, 0, 5, 0, 1}, 0, false, ok, 8, 26},
        {"read_register equal", {0x55, 0x30, 0, 3, 0, 3}, 0, false, ok, 8, 10},
        {"write_register 0x7F", {0x55, 0x31, 0, 0, 0x7F}, 0, false, ok, 134, 5},
        {"read_memory 0x7F", {0x55, 0x32, 0, 0, 0, 0, 0, 0x7F}, 0, false, ok, 9, 133},
        {"write_large_memory", {0x55, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x00, 0}, 0, false, ok, 268, 9},
        {"read_large_memory max", {0x55, 0x41, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0}, 0, false, ok, 11, 65546},
        {"tag RAM", {0x55, 0xD2, 0, 0, 0, 0, 0x00, 0x10, 0}, 0, false, ok, 9, 25},
        {"scatter register n=3", {0x55, 0xD9, 0, 0, 0, 3}, 0, false, ok, 13, 21},
        {"write scatter register n=1", {0x55, 0xDA, 0, 0, 0, 1}, 0, false, ok, 12, 5},
        {"scatter CP n=1", {0x55, 0xDB, 0, 0, 0, 1}, 0, false, ok, 23, 13},
        {"write scatter CP n=1", {0x55, 0xDC, 0, 0, 0, 1}, 0, false, ok, 26, 5},
    };
    for (const LengthCase& c : cases) check(c);
}

TEST(ComputeLengths, DownloadAddsThreeForNewProbesAndUsb) {
    Bytes p(269, 0);
    p[0] = 0x55;
    p[11] = 0x01;  // be16(11) = 256
    for (std::uint8_t code : {std::uint8_t{0xD3}, std::uint8_t{0xD4}}) {
        p[1] = code;
        // Sized for the longest of the three sends, 16 + 256 = 272; the shorter form is 13 + 256 =
        // 269.
        p.resize(272);
        check({"tcp major 1", p, 1, false, ok, 269, 6});
        check({"usb major 1", p, 1, true, ok, 272, 6});
        check({"tcp major 2", p, 2, false, ok, 272, 6});
        check({"tcp major 0x80", p, -128, false, ok, 269, 6});
    }
}

TEST(ComputeLengths, ScatterMemorySumsItsEntries) {
    // Each entry takes 12 bytes of the send. A read adds the entry lengths to its reply: 11 + 24 =
    // 35 out, 9 + 100 + 20 = 129 back. A write carries the data itself, so they add to its send:
    // 10 + 12 + 64 = 86.
    check({"read n=0", scatter(0xD7, 0, {}, 11), 0, false, ok, 11, 9});
    check({"read n=2", scatter(0xD7, 2, {100, 20}, 35), 0, false, ok, 35, 129});
    check({"write n=0", scatter(0xD8, 0, {}, 10), 0, false, ok, 10, 5});
    check({"write n=1", scatter(0xD8, 1, {64}, 86), 0, false, ok, 86, 5});
    check({"read, most entries", scatter(0xD7, 5461, {}, 65543), 0, false, ok, 65543, 9});
}

TEST(ComputeLengths, PortRulesReadCountsBehindTheirBlock) {
    // Outport with an empty block: counts at 9 and 11.
    check({"outport m=0", {0x55, 0xDE, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2, 0}, 0, false, ok, 41, 5});
    // m = 2·3 = 6: counts at 15 and 17, send 6 + 14 + 9 + 18.
    Bytes out(47, 0);
    out[0] = 0x55, out[1] = 0xDE, out[7] = 2, out[8] = 3, out[16] = 1, out[18] = 2;
    check({"outport m=6", out, 0, false, ok, 47, 5});
    // An inport's block of 2 * 3 = 6 bytes comes back in the reply, 5 + 6 = 11, and is not part of
    // the send, 14 + 9 + 18 = 41.
    check({"inport", {0x55, 0xDF, 0, 0, 0, 0, 0, 2, 3, 0, 1, 0, 2, 0, 0}, 0, false, ok, 41, 11});
}

TEST(ComputeLengths, CodesWithoutRuleWriteNothing) {
    // 0xF1 has a name in the command table and still no length rule, so a name does not promise
    // lengths.
    for (std::uint8_t code : {0xF1, 0x05, 0x42, 0xFF, 0xF2, 0x12}) {
        check({"code " + std::to_string(code), {0x55, code}, 0, false, no_rule, 0, 0});
    }
}

// Packets whose headers break the rules: lengths of 0 or less, lengths past
// the bounds, and counts that would wrap in 32 bits or move the rule's reads
// past the packet. None is read past its end (the buffers are exact) and
// none gets lengths.
TEST(ComputeLengths, RefusesPacketsOutsideTheBounds) {
    // Checking the final length alone is not enough. A write_register count of 0xFF is -1 and
    // gives 7 - 1 = 6, a length that looks usable, so the sign of the count itself must be tested.
    // For 0x1A, 0x80 widens to 65,408 and the send to 65,413, which is also within the bounds.
    const LengthCase cases[] = {
        {"negative reply", {0x55, 0x30, 0, 1, 0, 5}, 0, false, refused, 0, 0},
        {"reply far below zero", {0x55, 0x30, 0, 0x80, 0, 0x7F}, 0, false, refused, 0, 0},
        {"zero reply", {0x55, 0x32, 0, 0, 0, 0, 0, 0xFA}, 0, false, refused, 0, 0},
        {"negative read_memory", {0x55, 0x32, 0, 0, 0, 0, 0, 0x80}, 0, false, refused, 0, 0},
        {"zero send", {0x55, 0x31, 0, 0, 0xF9}, 0, false, refused, 0, 0},
        {"negative send", {0x55, 0x31, 0, 0, 0x80}, 0, false, refused, 0, 0},
        {"write_register, negative count that lands in range", {0x55, 0x31, 0, 0, 0xFF}, 0, false, refused, 0, 0},
        {"multiple target 0x80, widened to 65,413", {0x55, 0x1A, 0, 0, 0, 0x80}, 0, false, refused, 0, 0},
        {"multiple target 0xFF, widened to 65,540", {0x55, 0x1A, 0, 0, 0, 0xFF}, 0, false, refused, 0, 0},
        {"read_register, negative last register", {0x55, 0x30, 0, 0x05, 0, 0x80}, 0, false, refused, 0, 0},
        {"read_register, negative first register", {0x55, 0x30, 0, 0x80, 0, 0x80}, 0, false, refused, 0, 0},
        {"read_memory, negative count that lands in range", {0x55, 0x32, 0, 0, 0, 0, 0, 0xFF}, 0, false, refused, 0, 0},
        {"inport reply past the bound",
         {0x55, 0xDF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0},
         0,
         false,
         refused,
         0,
         0},
        {"scatter register, 4n wraps", {0x55, 0xD9, 0x40, 0, 0, 0}, 0, false, refused, 0, 0},
        {"scatter CP, past the bound", {0x55, 0xDC, 0, 0, 0x10, 0}, 0, false, refused, 0, 0},
        {"outport block past the bound", {0x55, 0xDE, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}, 0, false, refused, 0, 0},
    };
    for (const LengthCase& c : cases) check(c);

    // Outport whose counts behind the block ask for too much: 6 + 14 + 9·65535.
    Bytes out(20, 0);
    out[0] = 0x55, out[1] = 0xDE, out[7] = 2, out[8] = 3, out[15] = 0xFF, out[16] = 0xFF;
    check({"outport counts past the bound", out, 0, false, refused, 0, 0});
}

// The signed count byte that a refusal comes from, for a front-end to name.
TEST(ComputeLengths, NamesTheSignedCountByteThatItRefuses) {
    // When both register counts are negative, the earlier byte, 3, is named. A result of -1 covers
    // both a count that is fine and a code with no signed count.
    const struct {
        Bytes packet;
        int byte;
    } cases[] = {
        {{0x55, 0x1A, 0, 0, 0, 0x80}, 5},
        {{0x55, 0x30, 0, 0x80, 0, 0x80}, 3},
        {{0x55, 0x30, 0, 0x05, 0, 0x80}, 5},
        {{0x55, 0x31, 0, 0, 0xFF}, 4},
        {{0x55, 0x32, 0, 0, 0x10, 0, 0, 0x90}, 7},
        {{0x55, 0x32, 0, 0, 0x10, 0, 0, 0x10}, -1},
        {{0x55, 0x41, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF}, -1},  // no signed count
        {{0x55, 0x77}, -1},                                // no rule at all
    };
    for (const auto& c : cases) {
        Bytes p = c.packet;
        p.resize(16, 0);
        EXPECT_EQ(refused_count_byte(p.data()), c.byte) << "code " << int{c.packet[1]};
    }
}

// Sums must not be done in plain 32 bits: 12 * 0x15555556 is 2^32 + 8, which wraps to 8, and
// 0xFFFFFFF0 + 0x20 wraps to 16, which would pass for a reply of 25 bytes.
TEST(ComputeLengths, RefusesScatterCountsThatWrapOrReachPastThePacket) {
    // n = 0xFFFFFFFF, and n whose 12·n wraps to 8 in 32 bits: the entry
    // lengths are never read from the 8-byte packet.
    check({"read, n all ones", scatter(0xD7, 0xFFFFFFFF, {}, 8), 0, false, refused, 0, 0});
    check({"read, 12n wraps", scatter(0xD7, 0x15555556, {}, 8), 0, false, refused, 0, 0});
    check({"write, 12n wraps", scatter(0xD8, 0x15555556, {}, 8), 0, false, refused, 0, 0});
    // 11 + 12 * 5462 = 65,555 is over the send bound of 65,551, while 5461 entries need 65,543 and
    // still fit.
    check({"read, one entry too many", scatter(0xD7, 5462, {}, 8), 0, false, refused, 0, 0});
    // Entry lengths whose 32-bit sum would wrap back to a small reply.
    check({"read, sum wraps", scatter(0xD7, 2, {0xFFFFFFF0u, 0x20}, 35), 0, false, refused, 0, 0});
    check({"write, huge entry", scatter(0xD8, 1, {0x7FFFFFFF}, 22), 0, false, refused, 0, 0});
}

TEST(ComputeLengths, AcceptsLengthsUpToTheBounds) {
    // The longest send is a download of 65,535 bytes with the 16 that a major version of 2 brings:
    // 65,551. The longest reply is 65,535 + 11 = 65,546.
    Bytes download(max_send_length, 0);
    download[0] = 0x55, download[1] = 0xD3, download[11] = 0xFF, download[12] = 0xFF;
    check({"longest download", download, 2, false, ok, max_send_length, 6});
    check({"longest reply", {0x55, 0x41, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0}, 0, false, ok, 11, max_reply_length});
}

TEST(CommandTable, NamesTheCommandsOnce) {
    EXPECT_STREQ(find_command(0x01)->name, "get_version");
    EXPECT_STREQ(find_command(0xD0)->name, "Read CP Register");
    EXPECT_STREQ(find_command(0xF1)->name, "LOG_control");
    // A row may exist without a name, as for 0x04, so callers must test both the row and its name;
    // a code with no row gives nullptr.
    EXPECT_EQ(find_command(0x04)->name, nullptr);
    EXPECT_EQ(find_command(0x05), nullptr);
    // Counts only rows that have a name, so adding or dropping a named command means changing the
    // 34 as well.
    int named = 0;
    for (const CommandInfo& row : command_table()) named += row.name != nullptr;
    EXPECT_EQ(named, 34);
}

}  // namespace
}  // namespace probelink
