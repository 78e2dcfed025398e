#include "entry/exchange_rules.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "entry/exchange.h"
#include "probelink/probelink.h"
#include "state/link_state.h"
#include "support/library_test.h"

namespace probelink::testing {
namespace {

using Rules = LibraryTest;

ProbeVersion version(std::uint8_t major, std::uint8_t minor, std::uint8_t patch) {
    return ProbeVersion{static_cast<std::uint32_t>(major | (minor << 8) | (patch << 16) | (0x7Fu << 24))};
}

TEST(VersionComparison, TakesEveryByteAsSigned) {
    struct Case {
        ProbeVersion v;
        bool at_least_2;
        bool newer;
    };
    const Case cases[] = {
        {ProbeVersion{0}, false, false},     {version(1, 3, 1), false, false},    {version(1, 3, 2), false, true},
        {version(1, 4, 0), false, true},     {version(2, 0, 0), true, true},      {version(1, 3, 0), false, false},
        {version(0x80, 9, 9), false, false}, {version(1, 0x80, 9), false, false}, {version(1, 3, 0xFF), false, false},
        {version(0x7F, 0, 0), true, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(version_at_least_2(c.v), c.at_least_2) << std::hex << c.v.word;
        EXPECT_EQ(version_newer_than_1_3_1(c.v), c.newer) << std::hex << c.v.word;
    }
}

// "Download application" blocks in the middle of a stream get no reply from a
// newer probe on TCP or serial: the library makes it from the request.
TEST_F(Rules, DownloadStreamingAnswersMidStreamBlocksLocally) {
    struct Case {
        LinkKind kind;
        ProbeVersion v;
        std::uint8_t byte6;
        bool local;
    };
    const Case cases[] = {
        {LinkKind::tcp, version(1, 3, 2), 0x00, true},  {LinkKind::tcp, version(1, 3, 2), 0x55, false},
        {LinkKind::tcp, version(1, 3, 2), 0xAA, false}, {LinkKind::serial, version(1, 4, 0), 0x00, true},
        {LinkKind::tcp, version(2, 0, 0), 0x01, true},  {LinkKind::tcp, version(1, 3, 1), 0x00, false},
        {LinkKind::usb, version(2, 0, 0), 0x00, false}, {LinkKind::tcp, version(0x80, 5, 5), 0x00, false},
    };
    for (const Case& c : cases) {
        const char* text = c.kind == LinkKind::tcp ? "xxprobe" : c.kind == LinkKind::serial ? "COM1,9600" : "USB";
        ASSERT_EQ(connect_fake(c.kind, text), 0);
        link_state().probe_version = c.v;
        const Bytes answer = reply_frame(0xD3, 6, 0x30);
        fake.responder = [&](FakeLink& link, const Bytes&) {
            if (!c.local) link.deliver(answer);
        };
        Bytes packet = packet_of({0x55, 0xD3, 0x11, 0x22, 0x33, 0x44, c.byte6}, 16);
        Bytes reply(8, 0xEE);
        EXPECT_EQ(command(packet, reply), 0) << std::hex << c.v.word << " byte 6 " << int(c.byte6);
        const Bytes expected = c.local ? Bytes{0x55, 0xD3, 0x11, 0x00, 0x33, 0x44} : answer;
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), expected) << std::hex << c.v.word;
        EXPECT_EQ(fake.sent().size(), 1u);
        fresh();
    }
}

// The long wait gathers one reply under one limit of 60 s (0.6 s here),
// however its pieces fall across the reads.
TEST_F(Rules, TheLongWaitGathersOneReplyAcrossReads) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    const Bytes answer = reply_frame(0xD6, 1000);
    fake.responder = [&](FakeLink& link, const Bytes&) {
        link.deliver(Bytes(answer.begin(), answer.begin() + 300));
        link.deliver(Bytes(answer.begin() + 300, answer.begin() + 700), Millis(100));  // past a 30 ms read
        link.deliver(Bytes(answer.begin() + 700, answer.end()), Millis(250));
    };
    link_state().link_up = 0;
    Bytes packet = packet_of({0x55, 0xD6});
    Bytes reply(1000, 0);
    EXPECT_EQ(command(packet, reply), 0);
    EXPECT_EQ(reply, answer);
    EXPECT_EQ(link_state().link_up, 1) << "set before every read of the long wait";
}

TEST_F(Rules, TheLongWaitAppliesToFwSetupOnlyWithByte6AA) {
    struct Case {
        std::uint8_t code;
        std::uint8_t byte6;
        bool long_wait;
    };
    for (const Case& c : {Case{0xD4, 0xAA, true}, Case{0xD4, 0x55, false}, Case{0xD6, 0x00, true},
                          Case{0xD6, 0x55, true}, Case{0xD3, 0xAA, false}}) {
        const Bytes packet = packet_of({0x55, c.code, 0, 0, 0, 0, c.byte6});
        EXPECT_EQ(long_wait_applies(packet.data()), c.long_wait) << std::hex << int(c.code) << " " << int(c.byte6);
    }
    // Never answered: -88 once the limit has passed, within one more read.
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    Bytes fw = packet_of({0x55, 0xD4, 0, 0, 0, 0, 0xAA}, 16);
    Bytes reply(8, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(command(fw, reply), PROBELINK_NO_REPLY);
    EXPECT_GE(elapsed_ms(start), 600);
}

struct ServiceCase {
    const char* what;
    LinkKind kind;
    std::uint8_t major;
    std::string echo;  // what the probe sends back for the service line
    std::int32_t result;
    bool line_sent;
    bool packet_sent;
};

void PrintTo(const ServiceCase& c, std::ostream* os) { *os << c.what; }

class ServiceStart : public LibraryTest, public ::testing::WithParamInterface<ServiceCase> {};

// Before "set_connect" on a serial link to a probe of major version 2 or
// more, the service line goes out and its echo must come back.
TEST_P(ServiceStart, SendsTheLineAndChecksItsEcho) {
    const ServiceCase& c = GetParam();
    ASSERT_EQ(connect_fake(c.kind, c.kind == LinkKind::serial ? "COM1,9600" : "xxprobe"), 0);
    link_state().probe_version = version(c.major, 0, 0);
    fake.deliver({0xEE, 0xEE});  // stale input ahead of the line
    std::this_thread::sleep_for(Millis(5));
    fake.responder = [&](FakeLink& link, const Bytes& sent) {
        if (sent.size() == 14) {
            link.deliver(Bytes(c.echo.begin(), c.echo.end()));
        } else {
            link.deliver(reply_frame(0xF0, 5));
        }
    };
    Bytes packet = packet_of({0x55, 0xF0, 1, 2, 3, 4, 5});
    Bytes reply(8, 0x44);
    EXPECT_EQ(command(packet, reply), c.result);

    std::vector<Bytes> expected;
    if (c.line_sent) expected.push_back(Bytes{'/', 'h', 'o', 'm', 'e', '/', 'd', 'r', 'o', 'v', 'a', 'n', 't', '\n'});
    if (c.packet_sent) expected.push_back(Bytes(packet.begin(), packet.begin() + 7));
    EXPECT_EQ(fake.sent(), expected);
    if (c.packet_sent) {
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 5), reply_frame(0xF0, 5));
        EXPECT_EQ(request_copy()[1], 0xF0);
    } else {
        EXPECT_EQ(reply, Bytes(8, 0x44)) << "the caller's buffers do not change";
        EXPECT_EQ(packet[3], 2) << "the packet is not marked";
        EXPECT_EQ(request_copy()[1], 0) << "nothing copied";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceStart,
    ::testing::Values(ServiceCase{"echo", LinkKind::serial, 2, "/home/drovant\n", 0, true, true},
                      ServiceCase{"echo and more", LinkKind::serial, 3, "/home/drovant$ ls\r\n", 0, true, true},
                      ServiceCase{"12 characters", LinkKind::serial, 2, "/home/drovan", -1, true, false},
                      ServiceCase{"wrong echo", LinkKind::serial, 2, "/home/drovanT\n", -1, true, false},
                      ServiceCase{"no echo", LinkKind::serial, 2, "", -1, true, false},
                      ServiceCase{"major 1", LinkKind::serial, 1, "", 0, false, true},
                      ServiceCase{"major 0x80", LinkKind::serial, 0x80, "", 0, false, true},
                      ServiceCase{"tcp", LinkKind::tcp, 2, "", 0, false, true}),
    [](const ::testing::TestParamInfo<ServiceCase>& info) {
        std::string name = info.param.what;
        for (char& ch : name) ch = std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// An echo that comes after its wait is dropped as the rest of the service
// line, in its place ahead of the late replies behind it. Its "dr" and "an"
// look like reply headers: taken for a late reply with a wrong code, the
// echo once used up what was owed for the next command, whose late reply the
// one after it then took for its own.
TEST_F(Rules, ALateEchoIsNotTakenForAReply) {
    set_time_scale_for_tests(6);  // serial reads wait 360 ms, the echo pause 60 ms
    constexpr int u = 60;
    ASSERT_EQ(connect_fake(LinkKind::serial, "COM1,9600"), 0);
    link_state().probe_version = version(2, 0, 0);
    const auto start = std::chrono::steady_clock::now();
    const auto at = [&](int units) {
        return std::max(Millis(0), Millis(units * u) -
                                       std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start));
    };
    std::size_t calls = 0;
    fake.responder = [&](FakeLink& link, const Bytes& sent) {
        switch (calls++) {
            case 0:  // the service line: its echo fails at 7u, comes at 14u
                link.deliver(Bytes(sent.begin(), sent.end()), at(14));
                break;
            case 1:  // sent at 7u, given up at 13u; its reply comes at 15u
                link.deliver(reply_frame(0x00, 5, 0x10), at(15));
                break;
            case 2:  // sent at 13u, given up at 19u; its reply comes at 21u
                link.deliver(reply_frame(0x00, 5, 0x20), at(21));
                break;
            default:  // its own reply, behind the others
                link.deliver(reply_frame(0x00, 5, 0x30), std::max(at(22), Millis(2 * u)));
                break;
        }
    };
    Bytes set_connect = packet_of({0x55, 0xF0, 1, 2, 3, 4, 5});
    Bytes reply(8, 0);
    EXPECT_EQ(command(set_connect, reply), PROBELINK_FAILED) << "no echo in time";
    Bytes packet = packet_of({0x55, 0x00});
    EXPECT_EQ(command(packet, reply), PROBELINK_NO_REPLY);
    EXPECT_EQ(command(packet, reply), PROBELINK_NO_REPLY);
    EXPECT_EQ(command(packet, reply), 0);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 5), reply_frame(0x00, 5, 0x30)) << "took another reply";
}

}  // namespace
}  // namespace probelink::testing
