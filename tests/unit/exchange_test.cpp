#include "entry/exchange.h"

#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <thread>
#include <vector>

#include "probelink/probelink.h"
#include "state/link_state.h"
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

// Bytes of a stream out of step that hold 0x01 where a reply's code goes are
// no version: a read's reply buffer that holds them leaves the version as
// it was (it would change the lengths of the download blocks that follow).
TEST_F(Exchange, OnlyAGetVersionExchangeCapturesTheVersion) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    link_state().probe_version.word = 0x00020301u;
    fake.responder = [&](FakeLink& link, const Bytes&) { link.deliver({0x55, 0x01, 0, 0, 9, 9, 9, 9}); };
    Bytes read = packet_of({0x55, 0x32, 0, 0, 0, 0, 0, 10}, 9);
    Bytes reply(16, 0);
    EXPECT_EQ(command(read, reply), PROBELINK_NO_REPLY);
    EXPECT_EQ(reply[1], 0x01) << "what came is in the reply buffer";
    EXPECT_EQ(link_state().probe_version.word, 0x00020301u);
}

// Replies that come too late, in whole or in part, or with bytes too many:
// a later exchange gives its own reply or -88, never 0 with bytes that answer
// another request, and the exchanges after it are in step again. The probe
// answers in order, as a real one does. Each request's answer is a list of
// pieces: where a piece ends in the reply, and how long after the send it
// comes; none for a probe that does not answer.
struct Piece {
    std::size_t end;
    int after_ms;
};
struct LateCase {
    const char* what;
    std::vector<std::uint8_t> codes;          // the command of each request
    std::vector<std::vector<Piece>> answers;  // per request
    std::vector<std::int32_t> results;        // per request
    std::size_t extra = 0;                    // bytes too many after the first reply
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.what; }

class LateReplies : public LibraryTest, public ::testing::WithParamInterface<LateCase> {};

// At a 5 % time scale a TCP read waits 150 ms. A late piece comes 225 ms
// after its send, that is 75 ms into the next exchange; the next reply comes
// 100 ms after its own send, behind it.
constexpr int late = 225, next = 100;
constexpr std::int32_t no_reply = PROBELINK_NO_REPLY;

TEST_P(LateReplies, NeverTakeOneReplyForAnother) {
    const LateCase& c = GetParam();
    set_time_scale_for_tests(5);
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    std::size_t calls = 0;
    fake.responder = [&](FakeLink& link, const Bytes& sent) {
        const std::size_t i = calls++;
        Bytes r = reply_frame(sent[1], sent[1] == 0x01 ? 15 : 21, static_cast<std::uint8_t>(0x10 * (i + 1)));
        if (i == 0) r.resize(r.size() + c.extra, 0xEE);
        std::size_t from = 0;
        for (const Piece& p : c.answers[i]) {
            const std::size_t to = std::min(p.end, r.size());
            link.deliver(Bytes(r.begin() + from, r.begin() + to), Millis(p.after_ms));
            from = to;
        }
    };
    for (std::size_t i = 0; i < c.codes.size(); ++i) {
        Bytes packet = c.codes[i] == 0x01 ? packet_of({0x55, 0x01}) : packet_of({0x55, 0x32, 0, 0, 0, 0, 0, 15}, 9);
        const std::size_t length = c.codes[i] == 0x01 ? 15 : 21;
        Bytes reply(32, 0);
        EXPECT_EQ(command(packet, reply), c.results[i]) << "exchange " << i + 1;
        if (c.results[i] == 0) {
            EXPECT_EQ(Bytes(reply.begin(), reply.begin() + length),
                      reply_frame(c.codes[i], length, static_cast<std::uint8_t>(0x10 * (i + 1))))
                << "exchange " << i + 1 << " took another reply";
        }
    }
}

const Piece whole_late{99, late};
const std::vector<Piece> prompt{{99, next}};
const std::vector<Piece> silent{};

INSTANTIATE_TEST_SUITE_P(
    Cases, LateReplies,
    ::testing::Values(
        LateCase{
            "a late reply, then the next one", {0x32, 0x01, 0x32}, {{whole_late}, prompt, prompt}, {no_reply, 0, 0}},
        LateCase{
            "a late reply, then none", {0x32, 0x01, 0x32}, {{whole_late}, silent, prompt}, {no_reply, no_reply, 0}},
        LateCase{"a late tail, then the next one",
                 {0x32, 0x01, 0x32},
                 {{{4, 0}, whole_late}, prompt, prompt},
                 {no_reply, 0, 0}},
        LateCase{"a late tail, then none",
                 {0x32, 0x01, 0x32},
                 {{{4, 0}, whole_late}, silent, prompt},
                 {no_reply, no_reply, 0}},
        LateCase{
            "a late reply to the same command", {0x32, 0x32, 0x32}, {{whole_late}, prompt, prompt}, {no_reply, 0, 0}},
        LateCase{"a late tail to the same command",
                 {0x32, 0x32, 0x32},
                 {{{10, 0}, whole_late}, prompt, prompt},
                 {no_reply, 0, 0}},
        // The first reply never comes, the second comes late: the late one
        // is still known for what it is.
        LateCase{"a lost reply, then a late one",
                 {0x32, 0x01, 0x01},
                 {silent, {whole_late}, prompt},
                 {no_reply, no_reply, 0}},
        LateCase{"bytes too many", {0x32, 0x32, 0x32}, {{{99, 0}}, prompt, prompt}, {0, 0, 0}, 7},
        // Bytes too many that come after the next request went out (50 ms
        // after the first reply, which ended that exchange at once): they are
        // stray bytes ahead of the next reply, which is taken whole.
        LateCase{"bytes too many, late", {0x32, 0x32, 0x32}, {{{21, 0}, {99, 50}}, prompt, prompt}, {0, 0, 0}, 7},
        // A tail that never comes (a reply shorter than its length): the
        // next reply is taken for it, and what is left of the one after is
        // stray bytes, which prove no late reply lost. Each later reply is
        // taken for an earlier one, out of step, until a reply comes to a
        // command that no late reply carries.
        LateCase{"a tail that is lost",
                 {0x32, 0x01, 0x32, 0x01, 0x01, 0x32},
                 {{{4, 0}}, prompt, prompt, prompt, prompt, prompt},
                 {no_reply, no_reply, no_reply, no_reply, no_reply, 0}}),
    [](const ::testing::TestParamInfo<LateCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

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
