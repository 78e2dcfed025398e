#include "entry/exchange.h"

#include <gtest/gtest.h>

#include <thread>

#include "entry/link_state.h"
#include "probelink/probelink.h"
#include "support/library_test.h"

namespace probelink::testing {
namespace {

using Exchange = LibraryTest;

Bytes version_reply(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
    Bytes r = reply_frame(0x01, 15);
    r[4] = major, r[5] = minor, r[6] = patch, r[7] = 0;
    return r;
}

TEST_F(Exchange, GetVersionSendsItsBytesAndCapturesTheVersion) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    const Bytes answer = version_reply(2, 1, 5);
    fake.responder = [&](FakeLink& link, const Bytes&) { link.deliver(answer); };
    Bytes packet = packet_of({0x55, 0x01, 0xAB});
    Bytes reply(15, 0);
    EXPECT_EQ(command(packet, reply), 0);
    EXPECT_EQ(fake.sent(), (std::vector<Bytes>{{0x55, 0x01, 0xAB}}));
    EXPECT_EQ(reply, answer);
    const ProbeVersion v = link_state().probe_version;
    EXPECT_EQ(v.major(), 2);
    EXPECT_EQ(v.minor(), 1);
    EXPECT_EQ(v.patch(), 5);
}

TEST_F(Exchange, TheRequestCopyKeepsTheHeadOfEachRequest) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    fake.responder = reply_with(9);
    Bytes large = packet_of({0x55, 0x40, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x20}, 300);  // 288 + 12 bytes
    for (std::size_t i = 11; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i);
    Bytes reply(300, 0);
    EXPECT_EQ(command(large, reply), 0);
    EXPECT_EQ(fake.sent().back().size(), 300u);
    EXPECT_TRUE(std::equal(large.begin(), large.begin() + 128, request_copy().begin()));
    EXPECT_EQ(request_copy()[128], 0);

    fake.responder = reply_with(21);
    Bytes read = packet_of({0x55, 0x32, 1, 2, 3, 4, 5, 15}, 9);
    EXPECT_EQ(command(read, reply), 0);
    EXPECT_TRUE(std::equal(read.begin(), read.end(), request_copy().begin()));
    EXPECT_TRUE(std::equal(large.begin() + 9, large.begin() + 128, request_copy().begin() + 9))
        << "bytes behind the head stay from the longer request";
}

TEST_F(Exchange, ASendFailureMarksThePacketAndLeavesTheReply) {
    ASSERT_EQ(connect_fake(LinkKind::serial, "COM1,9600"), 0);
    fake.send_result = PROBELINK_NO_PORT;
    Bytes packet = packet_of({0x55, 0x01, 0, 0, 1, 3, 2, 0});
    Bytes reply(15, 0x44);
    EXPECT_EQ(command(packet, reply), PROBELINK_NO_PORT);
    EXPECT_EQ(packet[3], 0x1B);
    EXPECT_EQ(reply, Bytes(15, 0x44));
    // The packet stands as the reply: the version comes from its bytes 4 to 7.
    EXPECT_EQ(link_state().probe_version.word, 0x00020301u);
}

TEST_F(Exchange, AShortGetVersionStillCapturesFromTheReplyBuffer) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    const Bytes answer = version_reply(1, 3, 2);
    fake.responder = [&](FakeLink& link, const Bytes&) { link.deliver(Bytes(answer.begin(), answer.begin() + 8)); };
    Bytes packet = packet_of({0x55, 0x01});
    Bytes reply(15, 0);
    EXPECT_EQ(command(packet, reply), PROBELINK_NO_REPLY);
    EXPECT_EQ(link_state().probe_version.word, 0x00020301u);

    // No byte at all: the buffer still holds the earlier reply's head.
    fake.responder = nullptr;
    link_state().probe_version.word = 0;
    EXPECT_EQ(command(packet, reply), PROBELINK_NO_REPLY);
    EXPECT_EQ(link_state().probe_version.word, 0x00020301u);
}

// Input left from an earlier exchange (a reply that came after its wait, or
// bytes beyond its length) is dropped before the next request goes out, so
// the replies after it stay in step.
TEST_F(Exchange, LeftoverInputDoesNotShiftTheNextReply) {
    struct Case {
        const char* what;
        Millis first_delay;  // the first reply comes this late (the wait is 30 ms)
        std::size_t extra;   // and this many bytes too many
    };
    for (const Case& c : {Case{"late reply", Millis(60), 0}, Case{"extra bytes", Millis(0), 7}}) {
        ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0) << c.what;
        int calls = 0;
        fake.responder = [&](FakeLink& link, const Bytes& sent) {
            Bytes r = reply_frame(sent[1], 21, static_cast<std::uint8_t>(0x10 * ++calls));
            if (calls == 1) {
                r.resize(r.size() + c.extra, 0xEE);
                link.deliver(r, c.first_delay);
            } else {
                link.deliver(r);
            }
        };
        Bytes packet = packet_of({0x55, 0x32, 0, 0, 0, 0, 0, 15}, 9);
        Bytes reply(32, 0);
        const std::int32_t first = command(packet, reply);
        EXPECT_EQ(first, c.extra ? 0 : PROBELINK_NO_REPLY) << c.what;
        std::this_thread::sleep_for(Millis(80));  // the leftover is in the ring now

        for (std::uint8_t round = 2; round <= 3; ++round) {
            EXPECT_EQ(command(packet, reply), 0) << c.what;
            EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 21), reply_frame(0x32, 21, 0x10 * round)) << c.what;
        }
        fresh();
    }
}

TEST_F(Exchange, InitializeMultipleTargetRaisesTheWaitOnTcpOnly) {
    struct Case {
        LinkKind kind;
        std::uint8_t byte2;
        bool reply_arrives;
        std::uint8_t reply_code;
        std::int32_t multiplier;
    };
    const Case cases[] = {
        {LinkKind::tcp, 6, true, 0x1A, 2}, {LinkKind::tcp, 7, true, 0x1A, 4},    {LinkKind::tcp, 8, true, 0x1A, 8},
        {LinkKind::tcp, 5, true, 0x1A, 1}, {LinkKind::serial, 7, true, 0x1A, 1}, {LinkKind::tcp, 7, false, 0x1A, 1},
        {LinkKind::tcp, 7, true, 0x1B, 1},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(connect_fake(c.kind, c.kind == LinkKind::tcp ? "xxprobe" : "COM1,9600"), 0);
        fake.responder = [&](FakeLink& link, const Bytes&) {
            if (c.reply_arrives) link.deliver(reply_frame(c.reply_code, 5));
        };
        Bytes packet = packet_of({0x55, 0x1A, c.byte2, 0, 0, 3}, 8);
        Bytes reply(8, 0);
        command(packet, reply);
        EXPECT_EQ(link_state().wait_multiplier, c.multiplier)
            << "byte 2 " << int(c.byte2) << " kind " << int(c.kind) << " reply " << c.reply_arrives;
        fresh();
    }
}

}  // namespace
}  // namespace probelink::testing
