// The TCP link end to end: the built library, loaded as a front-end loads it,
// against a probe peer on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "packet/packet.h"
#include "platform/socket.h"
#include "support/library_test.h"
#include "support/loaded_library.h"
#include "support/probe_peer.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace probelink::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t since_ms(Clock::time_point t) { return std::chrono::duration_cast<Millis>(Clock::now() - t).count(); }

class Tcp : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(socket_layer_start());  // the front-end's part on Windows
        ASSERT_TRUE(lib.loaded());
    }
    void TearDown() override { lib.disconnect(); }

    // One answered "get_version", after which the probe ends the connection
    // (as its options say); returns once the library's side has seen the end.
    void exchange_until_the_probe_ends(ProbePeer& peer) {
        ASSERT_EQ(lib.connect(peer.connect_text()), 0);
        Bytes version = packet_of({0x55, 0x01});
        ASSERT_EQ(lib.call(version, reply), 0);
        ASSERT_TRUE(peer.wait_for_ended(1, Millis(2000)));
        std::this_thread::sleep_for(Millis(100));
    }

    LoadedLibrary lib;
    Bytes reply = Bytes(2048, 0);
};

TEST_F(Tcp, SendLengthsFollowTheCapturedVersion) {
    for (std::uint32_t version : {0x00000002u, 0x00040301u}) {  // 2.0.0, then 1.3.4
        ProbePeer peer({.version = version});
        ASSERT_EQ(lib.connect(peer.connect_text()), 0);
        Bytes get_version = packet_of({0x55, 0x01, 0x00});
        ASSERT_EQ(lib.call(get_version, reply), 0);
        EXPECT_EQ(reply[4] | reply[5] << 8 | reply[6] << 16, static_cast<int>(version));
        Bytes step = packet_of({0x55, 0x25, 0x00});
        EXPECT_EQ(lib.call(step, reply), 0);
        ASSERT_EQ(peer.requests().size(), 2u);
        EXPECT_EQ(peer.requests()[0].size(), 3u);
        EXPECT_EQ(peer.requests()[1].size(), version == 2 ? 5u : 3u);
        lib.disconnect();
    }
}

TEST_F(Tcp, AReplyInThreePiecesIsTakenWhole) {
    ProbePeer peer({.split = {4, 12}, .split_pause = Millis(300)});
    ASSERT_EQ(lib.connect(peer.connect_text()), 0);
    Bytes read = packet_of({0x55, 0x32, 0, 0, 0x10, 0, 0, 0x40}, 9);
    EXPECT_EQ(lib.call(read, reply), 0);
    EXPECT_EQ(reply[0], 0x55);
    EXPECT_EQ(reply[1], 0x32);
    EXPECT_EQ(reply[68], static_cast<std::uint8_t>(68 * 3 + 1)) << "the last filler byte";
    EXPECT_EQ(reply[69], frame_checksum(reply.data() + 1, 68)) << "the check byte, last of 70";
}

// Connects that fail. A probe that refuses: at once where the socket layer
// reports the refusal as writable with an error (Linux); the Windows socket
// layer reports it in a set the connect does not watch, and the connect waits
// to its limit there.
TEST_F(Tcp, ConnectsThatFail) {
    const std::string long_label(300, 'x');  // fails in the resolver, asks no name server
    for (const std::string& text : {"xx" + long_label, std::string("xx127.0.0.1:99999"), std::string("xx127.0.0.1:"),
                                    std::string("xx127.0.0.1:7x"), std::string("xx127.0.0.1:0")}) {
        Bytes word(4, 0xEE);
        const auto start = Clock::now();
        EXPECT_EQ(lib.connect(text, word.data()), PROBELINK_TCP_CONNECT_FAILED) << text;
        EXPECT_LT(since_ms(start), 1000) << text;
        EXPECT_EQ(word, (Bytes{0x1F, 0x80, 0, 0})) << text;
    }
    const auto start = Clock::now();
    EXPECT_EQ(lib.connect("xx127.0.0.1:" + std::to_string(closed_port())), PROBELINK_TCP_CONNECT_FAILED);
    const std::int64_t refused_ms = since_ms(start);
#ifdef _WIN32
    EXPECT_TRUE(refused_ms < 1000 || (refused_ms >= 6000 && refused_ms < 7500)) << refused_ms;
#else
    EXPECT_LT(refused_ms, 1000);
#endif
    // Nothing was left open: a command finds the link down at once.
    Bytes version = packet_of({0x55, 0x01});
    const auto command_start = Clock::now();
    EXPECT_EQ(lib.call(version, reply), PROBELINK_NO_REPLY);
    EXPECT_LT(since_ms(command_start), 1000);
}

TEST_F(Tcp, AConnectThatNeverCompletesGivesUpAfterSixToSevenSeconds) {
    StalledListener stalled;
    const auto start = Clock::now();
    EXPECT_EQ(lib.connect(stalled.connect_text()), PROBELINK_TCP_CONNECT_FAILED);
    const std::int64_t ms = since_ms(start);
    EXPECT_GE(ms, 6000);
    EXPECT_LT(ms, 7500);
}

// The probe resets the connection: the next send fails at once, marks its
// packet, takes the link down; the disconnect finds no socket to send on.
TEST_F(Tcp, AResetTakesTheLinkDown) {
    ProbePeer peer({.reset_after = 1});
    exchange_until_the_probe_ends(peer);

    Bytes read = packet_of({0x55, 0x32, 0, 0, 0, 0, 0, 0x10}, 9);
    const auto start = Clock::now();
    EXPECT_EQ(lib.call(read, reply), PROBELINK_NO_REPLY);
    EXPECT_LT(since_ms(start), 1000) << "at once, not after the reply wait";
    EXPECT_EQ(read[3], 0x1B);
    Bytes again = packet_of({0x55, 0x32, 0, 0, 0, 0, 0, 0x10}, 9);
    EXPECT_EQ(lib.call(again, reply), PROBELINK_NO_REPLY) << "the link is down";
    EXPECT_EQ(again[3], 0x1B);
    EXPECT_EQ(lib.disconnect(), 0);
    EXPECT_EQ(peer.close_bytes(), 0);
}

// The probe closes its end: the receive thread ends instead of spinning, and
// the next command fails after its wait, as on a dead link.
TEST_F(Tcp, ThePeerClosingBurnsNoCore) {
    ProbePeer peer({.close_after = 1});
    exchange_until_the_probe_ends(peer);

    const std::int64_t cpu_before = process_cpu_ms();
    std::this_thread::sleep_for(Millis(700));
    EXPECT_LT(process_cpu_ms() - cpu_before, 150) << "the receive thread spins";

    Bytes read = packet_of({0x55, 0x32, 0, 0, 0, 0, 0, 0x10}, 9);
    EXPECT_EQ(lib.call(read, reply), PROBELINK_NO_REPLY);
}

TEST_F(Tcp, DisconnectSendsTheCloseByteAndWritesTheSettings) {
    ProbePeer peer;
    std::ofstream(lib.file("kestrova.ini")) << "[Debug]\nCommTimeout=25\n";
    ASSERT_EQ(lib.connect(peer.connect_text()), 0);
    EXPECT_EQ(lib.disconnect(), 0);
    ASSERT_TRUE(peer.wait_for_ended(1, Millis(2000)));
    EXPECT_EQ(peer.close_bytes(), 1);
    EXPECT_NE(file_text(lib.file("kestrova.ini")).find("CommTimeout=25"), std::string::npos);
}

// A connect while a link is open closes it first: the probe sees the close
// byte and the end of the first connection, and nothing is left open.
TEST_F(Tcp, AConnectWhileOpenLeavesNothingBehind) {
    ProbePeer peer;
    ASSERT_EQ(lib.connect(peer.connect_text()), 0);
    ASSERT_EQ(lib.connect(peer.connect_text()), 0);
    ASSERT_TRUE(peer.wait_for_ended(1, Millis(2000)));
    EXPECT_EQ(peer.close_bytes(), 1);
    Bytes version = packet_of({0x55, 0x01});
    EXPECT_EQ(lib.call(version, reply), 0) << "the new link works";
    EXPECT_EQ(lib.disconnect(), 0);
    ASSERT_TRUE(peer.wait_for_ended(2, Millis(2000)));

    // Counted over many more rounds, each count once the probe has ended its
    // side of every connection: what the system's socket layer makes at its
    // first uses is behind us, the handles of the runtime's own locks are not
    // counted (open_handles), and so a single descriptor left behind shows.
    const std::vector<OpenHandle> before = open_handles();
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(lib.connect(peer.connect_text()), 0);
        ASSERT_EQ(lib.connect(peer.connect_text()), 0);
        ASSERT_EQ(lib.disconnect(), 0);
    }
    ASSERT_TRUE(peer.wait_for_ended(42, Millis(2000)));
    const std::vector<OpenHandle> after = open_handles();
    std::string grown;
    for (const OpenHandle& h : handles_not_in(after, before)) grown += "\n  new: " + describe(h);
    EXPECT_EQ(after.size(), before.size()) << grown;
}

// A probe that never answers the end of the stream (hung, powered off, its
// cable pulled): the disconnect does not wait for it, the receive thread is
// joined and the socket closed. Under Wine, where the system's socket layer
// makes what it keeps at its first use, the count is taken after a few
// cycles.
TEST_F(Tcp, ADisconnectDoesNotWaitForAProbeThatNeverCloses) {
    ProbePeer peer({.hold_open = true});
    Bytes version = packet_of({0x55, 0x01});
    auto cycle = [&] {
        EXPECT_EQ(lib.connect(peer.connect_text()), 0);
        EXPECT_EQ(lib.call(version, reply), 0);
        const auto start = Clock::now();
        EXPECT_EQ(lib.disconnect(), 0);
        return since_ms(start);
    };
    for (int i = 0; i < 5; ++i) cycle();
    ASSERT_TRUE(peer.wait_for_ended(5, Millis(2000)));
    // The probe runs in this process: the connections it holds are not ours.
    const int before = open_descriptors() - peer.held();
    std::int64_t slowest = 0;
    for (int i = 0; i < 100; ++i) slowest = std::max(slowest, cycle());
    EXPECT_LT(slowest, 100);
    ASSERT_TRUE(peer.wait_for_ended(105, Millis(2000)));
    if (before >= 0) {
        // The system's socket layer may keep an object or two of its own;
        // a leak of one a cycle would show a hundred times over. The probe's
        // last connection threads may still be on their way out on a busy
        // machine: what grew must still be there a moment later.
        const auto grown = [&] { return open_descriptors() - peer.held() - before; };
        for (int i = 0; i < 40 && grown() > 2; ++i) std::this_thread::sleep_for(Millis(50));
        EXPECT_LE(grown(), 2) << "sockets, threads or events left behind";
    }
    EXPECT_EQ(peer.close_bytes(), 105);
}

// A probe that sends bytes beyond a reply's length in the same segment: the
// caller's read takes them into the ring with the reply, and they are
// dropped before the next request instead of becoming the head of its
// reply.
TEST_F(Tcp, BytesBehindAReplyNeverBecomeTheNextOnesHead) {
    std::uint16_t port = 0;
    const SocketHandle listener = socket_listen_at("127.0.0.1", port);
    ASSERT_NE(listener, invalid_socket);
    Bytes version = packet_of({0x55, 0x01, 0x00});
    Bytes read = packet_of({0x55, 0x32, 0, 0, 0, 0, 0, 0x10}, 9);
    std::thread peer([&] {
        const SocketHandle s = socket_accept(listener);
        SocketError error;
        for (Bytes* request : {&version, &read}) {
            std::int32_t send = 0;
            std::int32_t length = 0;
            compute_lengths(request->data(), LengthContext{}, send, length);
            Bytes in(static_cast<std::size_t>(send));
            for (int got = 0; got < send;) {
                const int n = socket_recv(s, in.data() + got, send - got, error);
                if (n <= 0) return socket_close(s);
                got += n;
            }
            Bytes out = reply_frame((*request)[1], static_cast<std::size_t>(length));
            if (request == &version) out.insert(out.end(), 5, 0xEE);
            socket_send(s, out.data(), static_cast<int>(out.size()), error);
        }
        std::uint8_t rest[16];
        while (socket_recv(s, rest, sizeof rest, error) > 0) {
        }
        socket_close(s);
    });
    ASSERT_EQ(lib.connect("xx127.0.0.1:" + std::to_string(port)), 0);
    EXPECT_EQ(lib.call(version, reply), 0);
    EXPECT_EQ(lib.call(read, reply), 0) << "the bytes too many were taken for the head of this reply";
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 22), reply_frame(0x32, 22));
    lib.disconnect();
    peer.join();
    socket_close(listener);
}

// A probe that stops reading: a download fills the socket's buffers, and the
// send that cannot go on gives up after its 10 s wait, taking the link down
// so that the torn packet is never completed by the next one.
TEST_F(Tcp, ASendToAProbeThatStopsReadingGivesUp) {
    ProbePeer peer({.version = 0x00020301, .stop_reading_after = 1});  // 1.3.2: blocks are streamed
    ASSERT_EQ(lib.connect(peer.connect_text()), 0);
    Bytes get_version = packet_of({0x55, 0x01});
    ASSERT_EQ(lib.call(get_version, reply), 0);

    Bytes block = packet_of({0x55, 0xD3, 0, 0, 0, 0, 0x00, 0, 0, 0, 0, 0xFF, 0xFF}, 65535 + 13);
    std::int32_t r = 0;
    std::int64_t last_ms = 0;
    int blocks = 0;
    while (r == 0 && blocks < 1000) {  // the socket buffers take some megabytes first
        const auto start = Clock::now();
        r = lib.call(block, reply);
        last_ms = since_ms(start);
        ++blocks;
    }
    EXPECT_EQ(r, PROBELINK_NO_REPLY) << blocks << " blocks";
    EXPECT_GE(last_ms, 10000);
    EXPECT_LT(last_ms, 12000);
    EXPECT_EQ(block[3], 0x1B);

    Bytes next = packet_of({0x55, 0x01});
    const auto start = Clock::now();
    EXPECT_EQ(lib.call(next, reply), PROBELINK_NO_REPLY) << "the link is down";
    EXPECT_LT(since_ms(start), 1000);
    EXPECT_EQ(peer.requests().size(), 1u) << "the probe read nothing after the first request";
}

// The probe resets the connection while a reply is awaited: the read ends at
// once instead of waiting out its 3 s.
TEST_F(Tcp, AResetWhileAReadWaitsEndsItAtOnce) {
    ProbePeer peer({.silent = {0x32}, .reset_after = 1});  // resets 100 ms after its first reply
    ASSERT_EQ(lib.connect(peer.connect_text()), 0);
    Bytes version = packet_of({0x55, 0x01});
    ASSERT_EQ(lib.call(version, reply), 0);
    Bytes read = packet_of({0x55, 0x32, 0, 0, 0, 0, 0, 0x10}, 9);
    const auto start = Clock::now();
    EXPECT_EQ(lib.call(read, reply), PROBELINK_NO_REPLY);
    EXPECT_LT(since_ms(start), 1500);
}

TEST_F(Tcp, TheLogRecordsARealExchange) {
    ProbePeer peer;
    ASSERT_EQ(lib.connect(peer.connect_text()), 0);
    Bytes open = packet_of({0x55, 0xF1, 0x01});
    ASSERT_EQ(lib.call(open, reply), 0);
    Bytes read = packet_of({0x55, 0x32, 0xA0, 0, 0, 0, 0, 0x0F}, 9);
    ASSERT_EQ(lib.call(read, reply), 0);
    Bytes close = packet_of({0x55, 0xF1, 0x03});
    ASSERT_EQ(lib.call(close, reply), 0);
    const std::string log = file_text(lib.file("pp.log"));
    EXPECT_EQ(log.substr(0, log.find_first_of("\r\n")), "read_memory");
    EXPECT_NE(log.find("55 32 A0 00 00 00 00 0F 00 "), std::string::npos) << log;
    EXPECT_NE(log.find("55 32 00 00 0D "), std::string::npos) << log;
}

TEST_F(Tcp, DownloadStreamingAndTheLongWait) {
    ProbePeer peer({.version = 0x00020301, .delay = Millis(0)});  // 1.3.2
    ASSERT_EQ(lib.connect(peer.connect_text()), 0);
    Bytes get_version = packet_of({0x55, 0x01});
    ASSERT_EQ(lib.call(get_version, reply), 0);

    Bytes block = packet_of({0x55, 0xD3, 1, 2, 3, 4, 0x00}, 13);  // mid-stream: the probe stays silent
    const auto start = Clock::now();
    EXPECT_EQ(lib.call(block, reply), 0);
    EXPECT_LT(since_ms(start), 1000);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 6), (Bytes{0x55, 0xD3, 1, 0, 3, 4}));
    Bytes last = packet_of({0x55, 0xD3, 1, 2, 3, 4, 0x55}, 13);
    EXPECT_EQ(lib.call(last, reply), 0);
    EXPECT_EQ(peer.requests().size(), 3u);
}

TEST_F(Tcp, TheLongWaitOutlastsOneRead) {
    ProbePeer peer({.delay = Millis(4000)});  // past the 3 s of one TCP read
    ASSERT_EQ(lib.connect(peer.connect_text()), 0);
    Bytes target_connect = packet_of({0x55, 0xD6});
    Bytes big(1000, 0);
    const auto start = Clock::now();
    EXPECT_EQ(lib.call(target_connect, big), 0);
    EXPECT_GE(since_ms(start), 4000);
    EXPECT_EQ(big[1], 0xD6);
}

#ifdef _WIN32
// Escape, pressed while the connect waits, ends it at the end of that slice.
TEST_F(Tcp, EscapeCancelsAWaitingConnect) {
    StalledListener stalled;
    MSG message;
    PeekMessageA(&message, nullptr, 0, 0, PM_NOREMOVE);  // this thread gets its queue
    const DWORD thread_id = GetCurrentThreadId();
    std::thread presser([thread_id] {
        std::this_thread::sleep_for(Millis(1500));
        PostThreadMessageA(thread_id, WM_KEYDOWN, VK_ESCAPE, 0);
    });
    const auto start = Clock::now();
    EXPECT_EQ(lib.connect(stalled.connect_text()), PROBELINK_TCP_CONNECT_FAILED);
    const std::int64_t ms = since_ms(start);
    presser.join();
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 3500);
    EXPECT_FALSE(PeekMessageA(&message, nullptr, WM_KEYDOWN, WM_KEYDOWN, PM_REMOVE)) << "the key press was taken";
}

// Posts to this thread, `after` from now: a message the connect's pump will
// take, then Escape half a second later, which ends the connect.
std::thread post_then_escape(UINT message, WPARAM w, Millis after) {
    MSG queue;
    PeekMessageA(&queue, nullptr, 0, 0, PM_NOREMOVE);  // this thread gets its queue
    const DWORD thread_id = GetCurrentThreadId();
    return std::thread([=] {
        std::this_thread::sleep_for(after);
        if (message != 0) PostThreadMessageA(thread_id, message, w, 0);
        std::this_thread::sleep_for(Millis(500));
        PostThreadMessageA(thread_id, WM_KEYDOWN, VK_ESCAPE, 0);
    });
}

// A quit that the front-end asked for while the connect waited is taken by
// the connect's pump, and posted again when the pump ends, with its code.
TEST_F(Tcp, AQuitTakenByTheConnectsPumpIsPostedAgain) {
    StalledListener stalled;
    std::thread poster = post_then_escape(WM_QUIT, 7, Millis(500));
    EXPECT_EQ(lib.connect(stalled.connect_text()), PROBELINK_TCP_CONNECT_FAILED);
    poster.join();
    MSG message;
    ASSERT_TRUE(PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) << "the quit is in the queue again";
    EXPECT_EQ(message.message, static_cast<UINT>(WM_QUIT));
    EXPECT_EQ(message.wParam, 7u);
}

// A window procedure that the connect's pump dispatches to calls into the
// library: a command, a connect to a probe that would answer, a disconnect.
// Each is answered at once without touching the link being made, and the
// outer connect ends as it would have (here by Escape).
LoadedLibrary* nested_library = nullptr;
std::string nested_target;
std::vector<std::int32_t> nested_results;

LRESULT CALLBACK nested_caller(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_TIMER && nested_results.empty()) {
        KillTimer(window, 1);
        Bytes version = packet_of({0x55, 0x01, 0x00});
        Bytes reply(64, 0);
        nested_results.push_back(nested_library->call(version, reply));
        nested_results.push_back(nested_library->connect(nested_target));
        Bytes bye = packet_of({0x01});
        nested_results.push_back(nested_library->call(bye, reply));
        return 0;
    }
    return DefWindowProcA(window, message, w, l);
}

TEST_F(Tcp, ACallFromInsideTheConnectsPumpLeavesTheConnectAlone) {
    StalledListener stalled;
    ProbePeer peer;
    WNDCLASSA type{};
    type.lpfnWndProc = nested_caller;
    type.hInstance = GetModuleHandleA(nullptr);
    type.lpszClassName = "probelink-nested-caller";
    RegisterClassA(&type);
    HWND window =
        CreateWindowExA(0, type.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, type.hInstance, nullptr);
    ASSERT_NE(window, nullptr);
    ASSERT_NE(SetTimer(window, 1, 200, nullptr), 0u);
    nested_library = &lib;
    nested_target = peer.connect_text();
    nested_results.clear();
    std::thread escape = post_then_escape(0, 0, Millis(1000));
    const auto start = Clock::now();
    EXPECT_EQ(lib.connect(stalled.connect_text()), PROBELINK_TCP_CONNECT_FAILED);
    EXPECT_GE(since_ms(start), 1500) << "the outer connect waited until its Escape";
    escape.join();
    DestroyWindow(window);
    EXPECT_EQ(nested_results, (std::vector<std::int32_t>{PROBELINK_NO_REPLY, PROBELINK_TCP_CONNECT_FAILED, 0}));

    // The library is whole afterwards.
    ASSERT_EQ(lib.connect(peer.connect_text()), 0);
    Bytes version = packet_of({0x55, 0x01, 0x00});
    EXPECT_EQ(lib.call(version, reply), 0);
}
#endif

// Stray bytes around replies: a probe on loopback that answers every
// "read_memory" with its own reply (its number as the filler's seed) and
// sends bytes that cannot begin a reply ahead of some replies or after them,
// as a probe with a noisy line or a second writer does. Each reply must be
// taken by its own exchange, whatever the gap between exchanges.
struct StrayCase {
    const char* name;
    Bytes ahead;            // sent just ahead of a reply...
    bool ahead_first_only;  // ... of the first one only, or of every one
    Millis ahead_pause;     // between those bytes and the reply
    Bytes behind;           // sent by another thread after every reply...
    Millis behind_after;    // ... this long after it
    Millis gap;             // between one exchange's return and the next request
    // The probe's socket sends small writes at once; a socket left as made
    // may hold the bytes behind a reply back until the library acknowledges
    // it, which it may do only with its next request.
    bool no_delay = true;
    // The next request waits until the bytes behind the reply have been
    // sent (on loopback they have then come), so that a loaded machine
    // cannot delay them past it.
    bool behind_before_next = false;
};

void PrintTo(const StrayCase& c, std::ostream* os) { *os << c.name; }

class TcpStrayBytes : public Tcp, public ::testing::WithParamInterface<StrayCase> {};

TEST_P(TcpStrayBytes, EveryExchangeTakesItsOwnReply) {
    const StrayCase& c = GetParam();
    std::uint16_t port = 0;
    const SocketHandle listener = socket_listen_at("127.0.0.1", port);
    ASSERT_NE(listener, invalid_socket);
    constexpr int exchanges = 12;
    std::atomic<int> behind_sent{0};
    std::thread peer([&] {
        const SocketHandle s = socket_accept(listener);
        if (c.no_delay) socket_set_no_delay(s);
        std::vector<std::thread> behind;
        SocketError error;
        std::uint8_t in[9];
        for (int i = 0; i < exchanges; ++i) {
            int got = 0;
            while (got < 9) {
                const int n = socket_recv(s, in + got, 9 - got, error);
                if (n <= 0) break;
                got += n;
            }
            if (got < 9) break;
            if (!c.ahead.empty() && (i == 0 || !c.ahead_first_only)) {
                socket_send(s, c.ahead.data(), static_cast<int>(c.ahead.size()), error);
                std::this_thread::sleep_for(c.ahead_pause);
            }
            const Bytes out = reply_frame(0x32, 22, static_cast<std::uint8_t>(i));
            socket_send(s, out.data(), static_cast<int>(out.size()), error);
            if (!c.behind.empty()) {
                behind.emplace_back([&, s] {
                    std::this_thread::sleep_for(c.behind_after);
                    SocketError ignored;
                    socket_send(s, c.behind.data(), static_cast<int>(c.behind.size()), ignored);
                    ++behind_sent;
                });
            }
        }
        for (std::thread& t : behind) t.join();
        std::uint8_t rest[16];
        while (socket_recv(s, rest, sizeof rest, error) > 0) {
        }
        socket_close(s);
    });
    ASSERT_EQ(lib.connect("xx127.0.0.1:" + std::to_string(port)), 0);
    for (int i = 0; i < exchanges; ++i) {
        Bytes request = packet_of({0x55, 0x32, 0, 0, 0, 0, 0, 0x10}, 9);
        const auto start = Clock::now();
        EXPECT_EQ(lib.call(request, reply), 0) << "exchange " << i << ", after " << since_ms(start) << " ms";
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 22), reply_frame(0x32, 22, static_cast<std::uint8_t>(i)))
            << "exchange " << i;
        const auto sent_by = Clock::now() + Millis(1000);
        while (c.behind_before_next && behind_sent.load() <= i && Clock::now() < sent_by) {
            std::this_thread::sleep_for(Millis(1));
        }
        std::this_thread::sleep_for(c.gap);
    }
    lib.disconnect();
    peer.join();
    socket_close(listener);
}

// The TCP link through the core of this program, its waits at a tenth (a
// reply's wait is 300 ms), for cases that need many of them.
class TcpScaled : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        ASSERT_TRUE(socket_layer_start());
        set_time_scale_for_tests(10);
    }
};

// Reads one request whole: its send length from its header.
bool read_request(SocketHandle s, Bytes& request) {
    SocketError error;
    request.assign(16, 0);
    for (int got = 0, want = 2; got < want;) {
        const int n = socket_recv(s, request.data() + got, want - got, error);
        if (n <= 0) return false;
        got += n;
        if (got == 2) {
            std::int32_t send = 0;
            std::int32_t length = 0;
            compute_lengths(request.data(), LengthContext{}, send, length);
            if (send < 2) return false;
            request.resize(static_cast<std::size_t>(send));
            want = send;
        }
    }
    return true;
}

// Two replies that come late and in one send fill the ring (4096 bytes) to
// about a byte of the second one: the receive thread holds what is left of
// them and waits for room while the next exchange, which comes after them,
// drops them as owed. The reply to that exchange, sent at once, is
// taken at once (it was given up after its whole wait, a core spinning).
TEST_F(TcpScaled, ARingFilledByLateRepliesGivesTheNextReplyAtOnce) {
    std::uint16_t port = 0;
    const SocketHandle listener = socket_listen_at("127.0.0.1", port);
    ASSERT_NE(listener, invalid_socket);
    constexpr int rounds = 6;
    std::thread peer([&] {
        const SocketHandle s = socket_accept(listener);
        socket_set_no_delay(s);
        SocketError error;
        Bytes large;
        Bytes small;
        Bytes version;
        for (int r = 0; r < rounds; ++r) {
            if (!read_request(s, large) || !read_request(s, small)) break;
            std::this_thread::sleep_for(Millis(400));  // the small read has been given up, and no other waits
            Bytes late = reply_frame(0x41, static_cast<std::size_t>(4093 + r));
            const Bytes second = reply_frame(0x32, 22);
            late.insert(late.end(), second.begin(), second.end());
            socket_send(s, late.data(), static_cast<int>(late.size()), error);
            if (!read_request(s, version)) break;
            const Bytes answer = reply_frame(0x01, 15, static_cast<std::uint8_t>(r));
            socket_send(s, answer.data(), static_cast<int>(answer.size()), error);
        }
        std::uint8_t rest[16];
        while (socket_recv(s, rest, sizeof rest, error) > 0) {
        }
        socket_close(s);
    });
    ASSERT_EQ(connect_text(("xx127.0.0.1:" + std::to_string(port)).c_str()), 0);
    Bytes reply(8192, 0);
    for (int r = 0; r < rounds; ++r) {
        const auto count = static_cast<std::uint8_t>(4082 + r - 0x0F00);  // replies of 4093 to 4098 bytes
        Bytes large = packet_of({0x55, 0x41, 0, 0, 0, 0, 0, 0, 0x0F, count}, 11);
        Bytes small = packet_of({0x55, 0x32, 0, 0, 0, 0, 0, 0x10}, 9);
        EXPECT_EQ(command(large, reply), PROBELINK_NO_REPLY) << "round " << r;
        EXPECT_EQ(command(small, reply), PROBELINK_NO_REPLY) << "round " << r;
        std::this_thread::sleep_for(Millis(250));  // the late replies come meanwhile
        Bytes version = packet_of({0x55, 0x01, 0x00});
        const auto start = Clock::now();
        const std::int32_t result = command(version, reply);
        const std::int64_t took = since_ms(start);
        EXPECT_EQ(result, 0) << "round " << r << ", after " << took << " ms";
        EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 15), reply_frame(0x01, 15, static_cast<std::uint8_t>(r)))
            << "round " << r;
        EXPECT_LT(took, 150) << "round " << r << ": the reply came at once";
    }
    Bytes close = packet_of({0x01});
    do_command(close.data(), nullptr);
    peer.join();
    socket_close(listener);
}

const Bytes three_zeros(3, 0x00);

INSTANTIATE_TEST_SUITE_P(
    Cases, TcpStrayBytes,
    ::testing::Values(
        // One byte on the line, then 20 ms later the first reply: the byte is
        // dropped, the reply behind it taken whole, and the later ones are in
        // step.
        StrayCase{"a_byte_ahead_of_the_first_reply", {0x00}, true, Millis(20), {}, Millis(0), Millis(3)},
        // Bytes too many, sent 1 ms after each reply by another thread: they
        // have come before the next request, 3 ms or 20 ms after them.
        StrayCase{
            "bytes_behind_each_reply__3_ms_apart", {}, false, Millis(0), three_zeros, Millis(1), Millis(3), true, true},
        StrayCase{"bytes_behind_each_reply__20_ms_apart",
                  {},
                  false,
                  Millis(0),
                  three_zeros,
                  Millis(1),
                  Millis(20),
                  true,
                  true},
        // Bytes too many that look like a reply's head: only the gather before
        // the next request can drop them (behind the request they would be
        // taken for a reply to another one), also where the socket cannot be
        // asked cheaply how much has come.
        StrayCase{"a_head_behind_each_reply__3_ms_apart",
                  {},
                  false,
                  Millis(0),
                  {0x55, 0x00, 0x00},
                  Millis(1),
                  Millis(3),
                  true,
                  true},
        StrayCase{"bytes_behind_each_reply_held_back__3_ms_apart",
                  {},
                  false,
                  Millis(0),
                  three_zeros,
                  Millis(1),
                  Millis(3),
                  false},
        StrayCase{"bytes_behind_each_reply_held_back__20_ms_apart",
                  {},
                  false,
                  Millis(0),
                  three_zeros,
                  Millis(1),
                  Millis(20),
                  false},
        // Bytes that come after the next request went out: stray bytes
        // ahead of its reply.
        StrayCase{"bytes_behind_each_reply__after_the_next_request",
                  {},
                  false,
                  Millis(0),
                  three_zeros,
                  Millis(15),
                  Millis(3)},
        StrayCase{"bytes_ahead_of_every_reply", {0x00, 0x0D, 0x0A}, false, Millis(5), {}, Millis(0), Millis(3)}),
    [](const ::testing::TestParamInfo<StrayCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace probelink::testing
