/*
 * Drives the command log in two ways and compares the file pp.log byte for byte. Most tests call
 * log_control and log_exchange directly; the last one goes through do_command over a fake link.
 * Sub-command 1 opens the log, 3 closes it, and other values are refused, so a test opens first,
 * logs its exchanges, closes and then reads the file back. A record is a name line, a line of
 * request bytes and, for commands that have one, a line of reply bytes. The open log is shared
 * state behind log_stream().
 */
#include "diagnostics/command_log.h"

#include <gtest/gtest.h>

#include <cstring>

#include "entry/exchange.h"
#include "state/link_state.h"
#include "support/library_test.h"

namespace probelink::testing {
namespace {

using CommandLog = LibraryTest;

#ifdef _WIN32
// Added to the expected text by hand, because the comparison is made on the bytes as they lie in
// the file.
const std::string eol = "\r\n";  // the log is a text file: CR LF on Windows
#else
const std::string eol = "\n";
#endif

// Gives back the five bytes that are the whole answer. The buffer is larger and filled with 0xEE,
// so an answer byte left unwritten shows up as 0xEE in the comparison.
Bytes control(std::uint8_t sub) {
    Bytes reply(8, 0xEE);
    log_control(sub, reply.data());
    reply.resize(5);
    return reply;
}

// Byte 3 carries the outcome: 0 done, 0xFF failed, 1 unknown sub-command. The last byte brings
// bytes 1 to 4 to a sum of 0 modulo 256: 0xF1 + 0x00 + 0xFF + 0x10 is 0x200.
const Bytes answered_ok{0x55, 0xF1, 0x00, 0x00, 0x0F};
const Bytes answered_failed{0x55, 0xF1, 0x00, 0xFF, 0x10};
const Bytes answered_unknown{0x55, 0xF1, 0x00, 0x01, 0x0E};

// "%02X " for each byte, then the line end.
std::string hex_line(const Bytes& b, std::size_t count) {
    std::string s;
    // Two digits, the space and the terminating zero. `count` must not exceed b.size(), since b[i]
    // is not checked; a count of 0 gives a bare line end.
    char cell[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(cell, sizeof cell, "%02X ", b[i]);
        s += cell;
    }
    return s + eol;
}

TEST_F(CommandLog, LogControlOpensClosesAndRefuses) {
    EXPECT_EQ(control(3), answered_ok) << "close with no log open";
    EXPECT_EQ(control(2), answered_unknown);
    EXPECT_EQ(log_stream(), nullptr) << "a closed log stays closed";
    EXPECT_EQ(control(1), answered_ok);
    EXPECT_NE(log_stream(), nullptr);
    EXPECT_EQ(file_text(file_in_dir("pp.log")), "");
    // Sub-command 2 was refused above with the log closed; here it is refused with the log open,
    // and neither state may change.
    for (std::uint8_t sub : {0, 2, 4, 255}) EXPECT_EQ(control(sub), answered_unknown) << int(sub);
    EXPECT_NE(log_stream(), nullptr) << "an open log stays open";
    EXPECT_EQ(control(3), answered_ok);
    EXPECT_EQ(log_stream(), nullptr);
}

TEST_F(CommandLog, AnOpenWithoutAPathOpensNothing) {
    set_module_path_for_tests("");
    EXPECT_EQ(control(1), answered_failed);
    EXPECT_EQ(log_stream(), nullptr);
    // The log's place follows from the module path. Here that path is set but its directory does
    // not exist, so the open fails at the file and not at the path.
    set_module_path_for_tests((dir + "/no-such-directory/module").c_str());
    EXPECT_EQ(control(1), answered_failed);
}

TEST_F(CommandLog, ASecondOpenStartsTheFileAfresh) {
    ASSERT_EQ(control(1), answered_ok);
    Bytes request(request_copy_size, 0);
    request[0] = 0x55, request[1] = 0x20;
    Bytes reply = packet_of({0x55, 0x20, 0, 0, 0xDF});
    log_exchange(request.data(), reply.data(), 8);
    // No close comes between the two opens. Had the second one appended, the record of command
    // 0x20 would still stand at the start of the file.
    ASSERT_EQ(control(1), answered_ok);
    request[1] = 0x22;
    log_exchange(request.data(), reply.data(), 8);
    control(3);
    // "stop_target" has 11 characters; the twelfth is the first byte of the line end, which shows
    // that the name ends there.
    EXPECT_EQ(file_text(file_in_dir("pp.log")).substr(0, 12), "stop_target" + eol.substr(0, 1));
}

// The records of a table of commands, byte for byte. The request is a full
// request copy whose bytes count up (so that stale bytes behind the current
// request show), with the case's head written over it; `known` is how much of
// the reply is there.
TEST_F(CommandLog, RecordsFollowTheLogsOwnCounts) {
    // For reply_count, -1 also means an empty line, while 0 means that the record has no reply
    // line at all.
    struct Case {
        const char* what;
        Bytes head;
        Bytes reply_head;
        std::size_t known;
        std::string name;
        std::int64_t request_count;  // -1: an empty line
        std::int64_t reply_count;
    };
    // The scatter counts are big-endian in bytes 2 to 5. For 0xD7 the request takes 11 bytes and
    // 12 more per entry, so n = 1 gives 23. Its reply length fits 9 plus the signed count in reply
    // bytes 4 to 7: 0x10 gives 25, 0x7F000000 is cut to the 9 known bytes, and 0xFFFFFFF0 is -16,
    // which ends below zero and leaves an empty line. Request counts past the copy stop at 4096.
    const Case cases[] = {
        {"get_version", {0x55, 0x01, 0xAB}, {}, 15, "get_version", 3, 15},
        {"bypass info logs 15 of 7", {0x55, 0x1F}, {}, 5, "Set_Device_bypass_Info", 15, 5},
        {"multiple target logs 45", {0x55, 0x1A, 0, 0, 0, 3}, {}, 8, "initialize_Multiple_Target", 45, 5},
        {"read_register cut at its reply", {0x55, 0x30, 0, 1, 0, 1}, {}, 10, "read_register", 7, 10},
        {"Target connect logs 20", {0x55, 0xD6}, {}, 1000, "Target connect", 8, 20},
        {"write scatter register n=2", {0x55, 0xDA, 0, 0, 0, 2}, {}, 8, "Write Scatter register", 19, 5},
        {"write scatter CP n=1", {0x55, 0xDC, 0, 0, 0, 1}, {}, 8, "Write Scatter CP registers", 27, 5},
        {"read scatter from the reply",
         {0x55, 0xD7, 0, 0, 0, 1},
         {0x55, 0xD7, 0, 0, 0, 0, 0, 0x10},
         25,
         "Read Scatter Memory",
         23,
         25},
        {"read scatter, reply count past it",
         {0x55, 0xD7, 0, 0, 0, 0},
         {0x55, 0xD7, 0, 0, 0x7F, 0, 0, 0},
         9,
         "Read Scatter Memory",
         11,
         9},
        {"read scatter, negative reply count",
         {0x55, 0xD7, 0, 0, 0, 0},
         {0x55, 0xD7, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0},
         9,
         "Read Scatter Memory",
         11,
         -1},
        {"scatter count past the copy", {0x55, 0xD9, 0xFF, 0xFF, 0xFF, 0xFF}, {}, 8, "Read Scatter register", 4096, 8},
        {"write scatter past the copy", {0x55, 0xD8, 0xFF, 0xFF, 0xFF, 0xFF}, {}, 8, "Write Scatter Memory", 4096, 5},
        {"outport block past the copy", {0x55, 0xDE, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF}, {}, 8, "Outport to port", 4096, 5},
        {"0x04 has no name", {0x55, 0x04}, {}, 13, "Invalid command ID!", 21, 0},
        {"0x71 has no name", {0x55, 0x71}, {}, 6, "Invalid command ID!", 21, 0},
        {"unknown code", {0x55, 0x42}, {}, 5, "Invalid command ID!", 21, 0},
        {"LOG_control through the exchange", {0x40, 0xF1}, {}, 5, "LOG_control", 4, 5},
    };
    for (const Case& c : cases) {
        // Opening anew for each case empties the file, so it holds this case's record alone.
        ASSERT_EQ(control(1), answered_ok);
        Bytes request(request_copy_size);
        // The cast wraps at 256: byte 37 is 259 and is stored as 0x03.
        for (std::size_t i = 0; i < request.size(); ++i) request[i] = static_cast<std::uint8_t>(i * 7);
        std::copy(c.head.begin(), c.head.end(), request.begin());
        Bytes reply(c.known);
        for (std::size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<std::uint8_t>(0xA0 + i);
        // reply_head must fit in `known` bytes, as the copy does not check it. The closest cases
        // put 8 bytes into 9.
        std::copy(c.reply_head.begin(), c.reply_head.end(), reply.begin());

        log_exchange(request.data(), reply.data(), c.known);
        control(3);
        std::string expected = c.name + eol;
        // The sign is tested before hex_line is called, because its count is unsigned: -1 would
        // turn into a huge number and read far past the buffer.
        expected += c.request_count < 0 ? eol : hex_line(request, c.request_count);
        if (c.reply_count != 0) expected += c.reply_count < 0 ? eol : hex_line(reply, c.reply_count);
        EXPECT_EQ(file_text(file_in_dir("pp.log")), expected) << c.what;
    }
}

TEST_F(CommandLog, CommandZeroOnlyFlushesAndAClosedLogWritesNothing) {
    Bytes request(request_copy_size, 0);
    request[0] = 0x55, request[1] = 0x01;
    Bytes reply(15, 0);
    log_exchange(request.data(), reply.data(), 15);  // no log open: nothing, no crash
    ASSERT_EQ(control(1), answered_ok);
    request[1] = 0x00;
    log_exchange(request.data(), reply.data(), 15);
    // Read while the log is still open. Command 0 leaves neither a name nor a line of bytes,
    // although 15 reply bytes were on offer.
    EXPECT_EQ(file_text(file_in_dir("pp.log")), "");
}

// Through do_command: a real exchange and a failed send, whose reply view is
// the packet itself and is cut at what the packet holds.
TEST_F(CommandLog, ExchangesAreLoggedAsTheyHappen) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    Bytes open = packet_of({0x55, 0xF1, 0x01});
    Bytes reply(64, 0);
    ASSERT_EQ(command(open, reply), 0);
    ASSERT_EQ(Bytes(reply.begin(), reply.begin() + 5), answered_ok);

    // 21 is the 15 bytes asked for in the request's byte 7 plus 6 bytes around them.
    const Bytes answer = reply_frame(0x32, 21);
    fake.responder = [&](FakeLink& link, const Bytes&) { link.deliver(answer); };
    Bytes read = packet_of({0x55, 0x32, 1, 2, 3, 4, 5, 15}, 9);
    EXPECT_EQ(command(read, reply), 0);

    fake.send_result = PROBELINK_NO_REPLY;
    Bytes version = packet_of({0x55, 0x01, 0x00}, 8);
    EXPECT_EQ(command(version, reply), PROBELINK_NO_REPLY);

    Bytes close = packet_of({0x55, 0xF1, 0x03});
    ASSERT_EQ(command(close, reply), 0);
    // The packets that open and close the log leave no record of their own. In the get_version
    // record the request line shows the three bytes as sent, while the reply line shows the packet
    // after the failure, with 0x1B in byte 3, and stops at the packet's 8 bytes instead of the
    // usual 15.
    const std::string expected = "read_memory" + eol + hex_line(read, 9) + hex_line(answer, 21) + "get_version" + eol +
                                 hex_line(Bytes{0x55, 0x01, 0x00}, 3) + hex_line(version, 8);
    EXPECT_EQ(file_text(file_in_dir("pp.log")), expected);
    EXPECT_EQ(version[3], 0x1B);
}

}  // namespace
}  // namespace probelink::testing
