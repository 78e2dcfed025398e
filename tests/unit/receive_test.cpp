#include "reception/receive.h"

#include <gtest/gtest.h>

#include <thread>

#include "reception/reply_ring.h"
#include "state/link_state.h"
#include "support/library_test.h"

namespace probelink::testing {
namespace {

using Reception = LibraryTest;

// With the time scale at 1 %, a TCP read waits 30 ms and a serial read 60 ms.

TEST_F(Reception, AReplyInPiecesIsTakenWhole) {
    set_time_scale_for_tests(10);  // 300 ms for pieces 20 ms apart
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    const Bytes reply = reply_frame(0x32, 21);
    fake.deliver(Bytes(reply.begin(), reply.begin() + 3));
    fake.deliver(Bytes(reply.begin() + 3, reply.begin() + 10), Millis(20));
    fake.deliver(Bytes(reply.begin() + 10, reply.end()), Millis(40));
    Bytes got(21, 0);
    EXPECT_EQ(read_reply(got.data(), 21), 0);
    EXPECT_EQ(got, reply);
}

TEST_F(Reception, AReplyLongerThanTheRingIsTakenWhole) {
    set_time_scale_for_tests(10);
    ASSERT_EQ(connect_fake(LinkKind::serial, "COM1,9600"), 0);
    const Bytes reply = reply_frame(0x41, 20000);
    fake.deliver(reply);
    Bytes got(20000, 0);
    EXPECT_EQ(read_reply(got.data(), 20000), 0);
    EXPECT_EQ(got, reply);
}

// The wait counts from the start of the call: pieces that keep trickling in
// do not stretch it.
TEST_F(Reception, TheWaitIsCountedFromTheStartOfTheRead) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    for (int i = 0; i < 20; ++i) fake.deliver(Bytes{static_cast<std::uint8_t>(i)}, Millis(10 * i));
    Bytes got(20, 0xEE);
    std::int32_t received = 0;
    EXPECT_EQ(read_reply_more(got.data(), 20, received), reply_short);
    EXPECT_GT(received, 0);
    EXPECT_LT(received, 20);
    for (int i = 0; i < received; ++i) EXPECT_EQ(got[i], i) << "what came is at the start";
}

TEST_F(Reception, AShortReadFailsAndKeepsWhatCame) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    fake.deliver({1, 2, 3});
    Bytes got(8, 0xEE);
    EXPECT_EQ(read_reply(got.data(), 8), reply_short);
    EXPECT_EQ(got, (Bytes{1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(reply_ring().state().count, 0u);
    EXPECT_EQ(read_reply(got.data(), -5), reply_short) << "a negative count copies nothing";
}

// Input left over from the last connection must not become the first reply
// of the next one.
TEST_F(Reception, TheThreadStartForgetsOldInput) {
    std::atomic<bool> stop{false};
    const Bytes old{9, 9};
    reply_ring().append(old.data(), 2, reply_ring().epoch(), stop);
    reply_ring().end_input();

    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    EXPECT_EQ(reply_ring().state().count, 0u);
    fake.deliver({1, 2, 3, 4, 5}, Millis(5));
    std::uint8_t got[5] = {};
    EXPECT_EQ(ring_read(got, 5), 5);
    EXPECT_EQ(got[4], 5);
}

// The ring is full and nobody reads: the thread waits for room, and the
// disconnect still ends it at once.
TEST_F(Reception, ADisconnectEndsAThreadThatWaitsForRoom) {
    set_time_scale_for_tests(100);  // the stop waits its full 5 s if it must
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    fake.deliver(Bytes(9000, 0x42));
    while (reply_ring().state().count < ring_size) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    Bytes packet = packet_of({0x01});
    EXPECT_EQ(do_command(packet.data(), nullptr), 0);
    EXPECT_LT(elapsed_ms(start), 1000);
    EXPECT_EQ(reply_ring().state().count, 0u) << "the thread stored nothing after its stop, and the unread is dropped";
}

// USB: each store replaces what the ring held; a link that reports more than
// it was asked for stores no more than that.
// USB input is kept in order as it comes, each read within the size it was
// given, whatever the driver reports.
TEST_F(Reception, UsbStoresKeepTheirOrderAndStayWithinTheirSize) {
    fake.install(LinkKind::usb);
    fake.usb_receive_size = 16;
    fake.receive_overreport = 1000;
    ASSERT_EQ(connect_text("USB"), 0);
    const Bytes frame = reply_frame(0x01, 15);
    fake.deliver(frame);
    fake.deliver(Bytes(16, 0x77), Millis(10));  // reported as 1016 bytes
    std::this_thread::sleep_for(Millis(40));
    Bytes got(64, 0);
    EXPECT_EQ(ring_read(got.data(), 64), 31);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 15), frame);
    EXPECT_EQ(Bytes(got.begin() + 15, got.begin() + 31), Bytes(16, 0x77));
}

// A raised multiplier lengthens a real read: a reply that comes after the
// plain TCP wait but within twice that is taken only with the multiplier 2.
TEST_F(Reception, TheWaitMultiplierLengthensARead) {
    set_time_scale_for_tests(5);  // TCP waits 150 ms, or 300 ms with the multiplier 2
    for (const std::int32_t multiplier : {1, 2}) {
        ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
        link_state().wait_multiplier = multiplier;
        fake.deliver(reply_frame(0x32, 21), Millis(225));
        Bytes got(21, 0);
        EXPECT_EQ(read_reply(got.data(), 21), multiplier == 1 ? reply_short : 0) << multiplier;
        fresh();
        set_time_scale_for_tests(5);
    }
}

// The link fails while a read waits: the read ends at once, and so does every
// later one, the long wait's included, instead of waiting out its limit.
TEST_F(Reception, AFailedLinkEndsTheWaitAtOnce) {
    set_time_scale_for_tests(100);  // waits of 3 s and 60 s, if they were waited
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    fake.deliver({0x55, 0x32, 0}, Millis(0));
    std::thread breaker([&] {
        std::this_thread::sleep_for(Millis(50));
        fake.break_link();
    });
    Bytes got(21, 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_reply(got.data(), 21), reply_short);
    EXPECT_LT(elapsed_ms(start), 1000);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 3), (Bytes{0x55, 0x32, 0})) << "what came before the failure";
    breaker.join();

    Bytes target_connect = packet_of({0x55, 0xD6});
    Bytes big(1000, 0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(command(target_connect, big), PROBELINK_NO_REPLY);
    EXPECT_LT(elapsed_ms(start), 1000) << "the long wait gives up on a dead link";
}

// A late reply's first byte comes, then the link fails: the long wait of
// "Target connect" ends at once instead of trying the one byte left over
// again and again until its 60 s are up.
TEST_F(Reception, TheLongWaitEndsOnADeadLinkWithAByteLeftOver) {
    set_time_scale_for_tests(10);  // the long wait would spin for 6 s
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    Bytes version = packet_of({0x55, 0x01, 0x00});
    Bytes reply(64, 0);
    EXPECT_EQ(command(version, reply), PROBELINK_NO_REPLY) << "no answer within its wait";
    fake.deliver({0x55});
    const auto came = std::chrono::steady_clock::now();
    while (reply_ring().state().count == 0 && elapsed_ms(came) < 2000) std::this_thread::yield();
    fake.break_link();
    Bytes target_connect = packet_of({0x55, 0xD6});
    Bytes big(1000, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(command(target_connect, big), PROBELINK_NO_REPLY);
    EXPECT_LT(elapsed_ms(start), 1000) << "the long wait gives up once a try takes nothing new";
}

// Late replies, with input in between that answers nothing: requests 1 and 2
// (2 and 3 "read_memory", 1 with the code `first`) both go unanswered in
// time; then comes the input of `between`, judged before request 3 goes out;
// then reply 2, late, and reply 3. Read 3 never gives reply 2: it gives reply
// 3 when the input in between shows that reply 1 came, and fails otherwise.
struct Between {
    const char* name;
    std::uint8_t first;
    Bytes bytes;
    std::int32_t third;  // the result of read 3
};

void PrintTo(const Between& b, std::ostream* os) { *os << b.name; }

class InputBetweenLateReplies : public LibraryTest, public ::testing::WithParamInterface<Between> {};

TEST_P(InputBetweenLateReplies, NeverMakesReplyTwoTheThird) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    Bytes got(21, 0);
    EXPECT_EQ(read_reply(got.data(), 21, GetParam().first), reply_short);
    EXPECT_EQ(read_reply(got.data(), 21, 0x32), reply_short);
    const Bytes& between = GetParam().bytes;
    fake.deliver(between);
    const auto start = std::chrono::steady_clock::now();
    while (reply_ring().state().count < between.size() && elapsed_ms(start) < 2000) std::this_thread::yield();
    ASSERT_EQ(reply_ring().state().count, between.size());
    settle_before_request(0x32);
    fake.deliver(reply_frame(0x32, 21, 2));
    fake.deliver(reply_frame(0x32, 21, 3));
    EXPECT_EQ(read_reply(got.data(), 21, 0x32), GetParam().third);
    EXPECT_NE(got, reply_frame(0x32, 21, 2)) << "reply 2 was taken for reply 3";
    if (GetParam().third == 0) {
        EXPECT_EQ(got, reply_frame(0x32, 21, 3));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InputBetweenLateReplies,
                         ::testing::Values(
                             // Reply 1, come with a wrong code.
                             Between{"wrong_code", 0x01, reply_frame(0x33, 21, 1), 0},
                             // The same, when reply 1 is owed with the code
                             // of request 3: a header of another code never
                             // gives up a late reply that request 3 could
                             // take for its own (it may be stray bytes that
                             // look like a header), so replies 2 and 3 are
                             // taken for replies 1 and 2.
                             Between{"wrong_code_to_the_same_command", 0x32, reply_frame(0x33, 21, 1), reply_short},
                             // Bytes beyond an earlier reply's length: reply 1
                             // may still come, so replies 2 and 3 are taken
                             // for replies 1 and 2.
                             Between{"stray_bytes", 0x32, Bytes(7, 0xEE), reply_short}),
                         [](const ::testing::TestParamInfo<Between>& info) { return std::string(info.param.name); });

// Bytes ahead of a reply that cannot begin one are stray: they are dropped,
// and the reply behind them is taken whole within the read's wait. A frame
// marker with another code is a reply to another request, and fails at once;
// a read without a code takes what comes as it comes.
struct Ahead {
    const char* name;
    std::vector<Bytes> pieces;  // 10 ms apart
    ReplyCode code;
    std::int32_t result;
    Bytes taken;  // the head of what the read leaves in its destination
};

void PrintTo(const Ahead& a, std::ostream* os) { *os << a.name; }

class StrayBytesAheadOfAReply : public LibraryTest, public ::testing::WithParamInterface<Ahead> {};

const Bytes memory_reply = reply_frame(0x32, 21, 5);

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_P(StrayBytesAheadOfAReply, AreDroppedAndTheReplyTakenWhole) {
    const Ahead& a = GetParam();
    set_time_scale_for_tests(10);  // a read waits 300 ms
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    for (std::size_t i = 0; i < a.pieces.size(); ++i) fake.deliver(a.pieces[i], Millis(10 * i));
    Bytes got(21, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(read_reply(got.data(), 21, a.code), a.result);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(a.taken.size())), a.taken);
    if (a.result != 0) {
        EXPECT_LT(elapsed_ms(start), 200) << "a reply to another request ends the read at once";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrayBytesAheadOfAReply,
    ::testing::Values(
        Ahead{"one_byte", {{0x00}, memory_reply}, 0x32, 0, memory_reply},
        Ahead{"bytes_with_the_reply", {joined({{0x00, 0x0D, 0x0A}, memory_reply})}, 0x32, 0, memory_reply},
        Ahead{"bytes_in_pieces__then_the_reply_in_pieces",
              {{0xEE},
               {0x00, 0x00},
               Bytes(memory_reply.begin(), memory_reply.begin() + 1),
               Bytes(memory_reply.begin() + 1, memory_reply.end())},
              0x32,
              0,
              memory_reply},
        Ahead{"a_header_of_another_code", {joined({{0x00}, reply_frame(0x33, 21)})}, 0x32, reply_short, {0x55, 0x33}},
        Ahead{"no_code_to_check", {joined({{0x00}, memory_reply})}, std::nullopt, 0, {0x00, 0x55, 0x32}}),
    [](const ::testing::TestParamInfo<Ahead>& info) { return std::string(info.param.name); });

// Exchanges in a row, each reply with stray bytes around it: bytes too many
// behind a reply that come after the next request went out, or a byte ahead
// of a reply. Every exchange gives its own reply, and the next are in step.
TEST_F(Reception, StrayBytesAroundRepliesLeaveTheExchangesInStep) {
    set_time_scale_for_tests(5);  // a read waits 150 ms
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    std::size_t calls = 0;
    fake.responder = [&](FakeLink& link, const Bytes&) {
        const std::size_t i = calls++;
        const Bytes reply = reply_frame(0x32, 21, static_cast<std::uint8_t>(i));
        if (i % 2 == 1) link.deliver({0x00});
        link.deliver(reply, Millis(i % 2 == 1 ? 20 : 0));
        if (i % 2 == 0) link.deliver(Bytes(7, 0xEE), Millis(30));  // after the next request
    };
    for (std::size_t i = 0; i < 6; ++i) {
        Bytes packet = packet_of({0x55, 0x32, 0, 0, 0, 0, 0, 15}, 9);
        Bytes reply(32, 0);
        EXPECT_EQ(command(packet, reply), 0) << "exchange " << i;
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 21), reply_frame(0x32, 21, static_cast<std::uint8_t>(i)))
            << "exchange " << i;
        std::this_thread::sleep_for(Millis(5));
    }
}

}  // namespace
}  // namespace probelink::testing
