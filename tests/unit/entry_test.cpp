/*
 * Sends packets through do_command, the library's entry point, and checks which of its paths they
 * take: connect, disconnect, log control, or an exchange with the probe. Most tests put a fake
 * link in place of the real one, then look at what it was sent, how often it was closed, and what
 * the shared link_state() holds afterwards. That state outlasts a command, so loops over several
 * connects call fresh() at the end of each round. Receive-thread checks first wait for the thread
 * to enter the link.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "entry/exchange.h"
#include "probelink/probelink.h"
#include "state/link_state.h"
#include "support/library_test.h"

namespace probelink::testing {
namespace {

using Entry = LibraryTest;

TEST_F(Entry, SortsPacketsByTheirFirstByte) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    fake.responder = reply_with(15);

    // A probe packet: its own lengths.
    Bytes version = packet_of({0x55, 0x01});
    // Large enough for both the 15-byte and the 5-byte replies that follow.
    Bytes reply(64, 0);
    EXPECT_EQ(command(version, reply), 0);
    // A packet without a frame marker, even with 0xF1 at byte 1: 2048 bytes go
    // out and a 5-byte reply is awaited.
    fake.responder = reply_with(5);
    // The buffer really has 2048 bytes, because that many are read from it when no rule gives a
    // length.
    Bytes other = packet_of({0x40, 0xF1}, 2048);
    EXPECT_EQ(command(other, reply), 0);
    Bytes no_rule = packet_of({0x02}, 2048);
    EXPECT_EQ(command(no_rule, reply), 0);
    // The last marker with a code that has no rule: default lengths too.
    Bytes unknown = packet_of({0x64, 0x42}, 2048);
    EXPECT_EQ(command(unknown, reply), 0);

    // Only the probe packet with a known code goes out at its own length, 3 bytes; the other three
    // take the default.
    const auto sent = fake.sent();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].size(), 3u);
    EXPECT_EQ(sent[1].size(), 2048u);
    EXPECT_EQ(sent[2].size(), 2048u);
    EXPECT_EQ(sent[3].size(), 2048u);
}

TEST_F(Entry, LogControlIsAnsweredWithoutTheLink) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    // Both frame markers reach log control, and the answer starts with 0x55 for either. The
    // comparison takes in a sixth byte to show that the answer ends after five.
    for (std::uint8_t marker : {std::uint8_t{0x55}, std::uint8_t{0x64}}) {
        Bytes packet = packet_of({marker, 0xF1, 0x02});
        Bytes reply(8, 0xEE);
        EXPECT_EQ(command(packet, reply), 0);
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), (Bytes{0x55, 0xF1, 0x00, 0x01, 0x0E, 0xEE}));
    }
    EXPECT_TRUE(fake.sent().empty());
    EXPECT_EQ(request_copy()[1], 0) << "nothing copied";
}

TEST_F(Entry, RefusesABadPacketBeforeAnythingIsSent) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    // Byte 7 is a signed length: 0x80 is -128, and with the 6 bytes around the data that makes
    // -122.
    Bytes packet = packet_of({0x55, 0x32, 0, 0, 0, 0, 0, 0x80});  // reply length -122
    Bytes reply(8, 0xEE);
    EXPECT_EQ(command(packet, reply), PROBELINK_BAD_PACKET);
    EXPECT_TRUE(fake.sent().empty());
    // Byte 3 is where a failed exchange leaves 0x1B, so a 0 here tells a refusal from a failure on
    // the link.
    EXPECT_EQ(packet[3], 0) << "the packet is not marked";
    EXPECT_EQ(reply, Bytes(8, 0xEE));
    EXPECT_EQ(request_copy()[1], 0) << "nothing copied";
}

TEST_F(Entry, ConnectRoutesTheTextToItsLink) {
    struct Case {
        const char* text;
        LinkKind kind;
        std::int32_t usb_variant;
    };
    for (const Case& c : {Case{"COM3,9600", LinkKind::serial, 0}, Case{"USB=QIRA", LinkKind::usb, 1},
                          Case{"USB", LinkKind::usb, 0}, Case{"xx192.0.2.7", LinkKind::tcp, 0}}) {
        ASSERT_EQ(connect_fake(c.kind, c.text), 0) << c.text;
        const LinkState& state = link_state();
        EXPECT_EQ(state.kind, c.kind) << c.text;
        EXPECT_EQ(state.usb_variant, c.usb_variant) << c.text;
        EXPECT_EQ(state.link_up, 1) << c.text;
        // A USB link has no handle even when connected, so its handle cannot tell whether it is
        // open; the receive thread's handle is set for all three kinds.
        EXPECT_EQ(state.handle, c.kind == LinkKind::usb ? no_handle : fake.connect_handle) << c.text;
        EXPECT_NE(state.receive_thread_handle, nullptr) << c.text;
        ASSERT_EQ(fake.connects().size(), 1u);
        EXPECT_EQ(fake.connects()[0].kind, c.kind);
        // Without this the next round would count this round's connect too and fail on the size of
        // connects().
        fresh();
    }
}

TEST_F(Entry, ConnectReportsItsResultInTheReplyWord) {
    fake.install(LinkKind::serial);
    fake.connect_result = -1;
    Bytes packet = connect_packet("COM3,9600");
    Bytes reply(8, 0xEE);
    EXPECT_EQ(do_command(packet.data(), reply.data()), -1);
    // The result fills the first four bytes, -1 as four times 0xFF, and the bytes behind them keep
    // their filling. The second call reuses the buffer, so its zeros must really be written.
    EXPECT_EQ(reply, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xEE, 0xEE, 0xEE, 0xEE}));

    fake.connect_result = 0;
    EXPECT_EQ(do_command(packet.data(), reply.data()), 0);
    EXPECT_EQ(reply, (Bytes{0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE}));
    EXPECT_EQ(do_command(packet.data(), nullptr), 0) << "a null reply works";
}

// A failed connect of each link kind (no probe at that address, port 0, no
// USB driver) gives that kind's own code and leaves no link open; the
// commands after it fail as a link without a handle does.
TEST_F(Entry, FailedConnectsGiveTheirLinksOwnCodes) {
    // `connect` is the result of the connect itself, `command` that of a get_version sent after
    // it. The two differ for TCP and serial.
    struct Case {
        const char* text;
        std::int32_t connect;
        std::int32_t command;
    };
    for (const Case& c :
         {Case{"xx127.0.0.1", PROBELINK_TCP_CONNECT_FAILED, PROBELINK_NO_REPLY},
          Case{"COM0,9600", PROBELINK_FAILED, PROBELINK_NO_PORT}, Case{"USB", PROBELINK_FAILED, PROBELINK_FAILED}}) {
        Bytes packet = connect_packet(c.text);
        Bytes reply(8, 0);
        EXPECT_EQ(do_command(packet.data(), reply.data()), c.connect) << c.text;
        EXPECT_EQ(link_state().handle, no_handle);
        EXPECT_EQ(link_state().receive_thread_handle, nullptr);
        EXPECT_EQ(link_state().link_up, 0) << "a failed connect leaves link_up alone";

        Bytes version = packet_of({0x55, 0x01, 0, 0, 9, 9, 9, 9});
        Bytes before(16, 0x33);
        // This also grows the reply to 16 bytes, enough for a get_version reply of 15. Unlike a
        // failed connect, a failed command reports through its return value and byte 3 of the
        // packet and leaves the reply alone.
        reply = before;
        EXPECT_EQ(do_command(version.data(), reply.data()), c.command) << c.text;
        EXPECT_EQ(version[3], 0x1B) << c.text;
        EXPECT_EQ(reply, before) << c.text;
        fresh();
    }
}

TEST_F(Entry, ConnectResetsTheMultiplierAndKeepsTheVersion) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    link_state().wait_multiplier = 8;
    // The major version is in the low byte, so this word is 2.3.1.
    link_state().probe_version.word = 0x00010302;
    Bytes disconnect = packet_of({0x01});
    EXPECT_EQ(do_command(disconnect.data(), nullptr), 0);
    EXPECT_EQ(link_state().wait_multiplier, 8) << "a disconnect keeps it";

    ASSERT_EQ(connect_fake(LinkKind::serial, "COM2,9600"), 0);
    // The reset belongs to the connect, since the value 8 was still there after the disconnect.
    EXPECT_EQ(link_state().wait_multiplier, 1);
    EXPECT_EQ(link_state().probe_version.word, 0x00010302u);
    EXPECT_EQ(link_state().kind, LinkKind::serial);
}

TEST_F(Entry, DisconnectClosesTheLinkAndEndsTheThread) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    // The receive thread is waiting inside the link.
    for (int i = 0; i < 1000 && fake.receivers_inside() == 0; ++i) std::this_thread::sleep_for(Millis(1));
    // Needed for the checks below: if the thread had not entered the link yet, finding no receiver
    // after the disconnect would prove nothing.
    ASSERT_EQ(fake.receivers_inside(), 1);

    Bytes packet = packet_of({0x01});
    EXPECT_EQ(do_command(packet.data(), nullptr), 0);
    EXPECT_EQ(fake.closes(), 1);
    // Checked without a wait, so the thread must have left the link by the time do_command
    // returns.
    EXPECT_EQ(fake.receivers_inside(), 0);
    EXPECT_EQ(link_state().handle, no_handle);
    EXPECT_EQ(link_state().receive_thread_handle, nullptr);
    // link_up therefore does not tell whether a link is open; the two handles checked above are
    // what the disconnect clears.
    EXPECT_EQ(link_state().link_up, 1) << "a disconnect leaves link_up alone";
    EXPECT_EQ(link_state().kind, LinkKind::tcp);
}

TEST_F(Entry, DisconnectWithoutConnectClosesTheTcpBranch) {
    // The fake is put in place but no connect is made, so the disconnect acts on the link kind the
    // state starts with, which is TCP.
    fake.install(LinkKind::tcp);
    Bytes packet = packet_of({0x01});
    EXPECT_EQ(do_command(packet.data(), nullptr), 0);
    EXPECT_EQ(fake.closes(), 1);
}

// The front-end is meant to disconnect first. When it does not, the open
// link is closed before the new one opens: one close, one receive thread.
TEST_F(Entry, ConnectWhileOpenClosesTheOpenLinkFirst) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    for (int i = 0; i < 1000 && fake.receivers_inside() == 0; ++i) std::this_thread::sleep_for(Millis(1));

    // Sent with the old thread normally already waiting in the link, so the close has a receiver
    // to end before the second connect.
    Bytes packet = connect_packet("xxprobe2");
    EXPECT_EQ(do_command(packet.data(), nullptr), 0);
    EXPECT_EQ(fake.calls(), (std::vector<std::string>{"connect", "close", "connect"}));
    EXPECT_NE(link_state().receive_thread_handle, nullptr);
    for (int i = 0; i < 1000 && fake.receivers_inside() == 0; ++i) std::this_thread::sleep_for(Millis(1));
    // A count of 2 would mean that the first link's thread was still waiting beside the new one.
    EXPECT_EQ(fake.receivers_inside(), 1) << "only the new link's thread runs";
}

}  // namespace
}  // namespace probelink::testing
