// The recording proxy and the replay on loopback: the built library, loaded
// as a front-end loads it, through the proxy to the virtual probe; the same
// session again against the replay of its capture; probes that end a
// connection in the middle of a reply.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "half_close.h"
#include "packet/packet.h"
#include "platform/socket.h"
#include "proxy.h"
#include "replay.h"
#include "serial_line.h"
#include "serial_proxy.h"
#include "support/loaded_library.h"
#include "support/probe_peer.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace probelink::capture {
namespace {

namespace fs = std::filesystem;
using testing::LoadedLibrary;
using testing::ProbePeer;
using Millis = std::chrono::milliseconds;

constexpr std::uint32_t loopback = 0x0100007F;  // 127.0.0.1 in network order

// Wine's sockets give a receive after the peer's reset the result of an
// orderly close, so a proxy under Wine cannot tell the two apart.
bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

// The demo's session: get_version, read_memory, a download of three blocks
// (the middle one unanswered by a probe of version 2), then the disconnect.
std::vector<Bytes> demo_packets() {
    Bytes first(20, 0);
    first[0] = 0x55, first[1] = 0xD3, first[6] = 0xAA, first[12] = 4;
    Bytes middle = first, last = first;
    middle[6] = 0;
    last[6] = 0x55;
    return {{0x55, 0x01, 0x00}, {0x55, 0x32, 0x00, 0x00, 0x10, 0x00, 0x00, 0x10, 0x00}, first, middle, last};
}

// Lines of a report, kept for the test to look at.
struct Reports {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back(line);
        };
    }
    bool has(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const std::string& l : lines) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    std::string all() {
        std::lock_guard<std::mutex> lock(mutex);
        std::string s;
        for (const std::string& l : lines) s += l + "\n";
        return s;
    }
};

class ProxyReplay : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(socket_layer_start());
        ASSERT_TRUE(lib.loaded());
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() / (std::string("probelink-proxy-") + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        capture = (dir / "session.pcapng").string();
    }
    void TearDown() override {
        lib.disconnect();
        fs::remove_all(dir);
    }

    // Runs `packets` through the library against the probe at `port`; the
    // replies, each as long as the library's reply length says.
    std::vector<Bytes> run_session(std::uint16_t port, const std::vector<Bytes>& packets, bool expect_ok = true) {
        std::vector<Bytes> replies;
        results.clear();
        EXPECT_EQ(lib.connect("xx127.0.0.1:" + std::to_string(port)), 0);
        std::int8_t major = 0;
        for (const Bytes& p : packets) {
            Bytes packet(static_cast<std::size_t>(max_send_length) + 16, 0);
            std::copy(p.begin(), p.end(), packet.begin());
            Bytes reply(static_cast<std::size_t>(max_reply_length) + 16, 0);
            std::int32_t send = 0, length = 0;
            EXPECT_EQ(compute_lengths(packet.data(), {major, false}, send, length), LengthResult::ok);
            const std::int32_t r = lib.call(packet, reply);
            results.push_back(r);
            if (expect_ok) {
                EXPECT_EQ(r, 0);
            }
            reply.resize(static_cast<std::size_t>(length));
            if (p[1] == 0x01 && r == 0) major = static_cast<std::int8_t>(reply[4]);
            replies.push_back(reply);
        }
        lib.disconnect();
        return replies;
    }

    // Records the demo's session through the proxy into the capture; the
    // replies it gave, and the capture's sessions read back in `sessions`.
    std::vector<Bytes> record_demo(std::vector<Session>& sessions) {
        ProbePeer peer;
        Recording recording;
        std::string error;
        EXPECT_TRUE(recording.open(capture, {"test"}, error)) << error;
        TcpProxy proxy(recording, loopback, peer.port(), nullptr);
        EXPECT_TRUE(proxy.listen("127.0.0.1", 0));
        std::vector<Bytes> replies = run_session(proxy.port(), demo_packets());
        EXPECT_TRUE(peer.wait_for_ended(1, Millis(3000)));
        std::this_thread::sleep_for(Millis(50));  // the proxy passes the probe's close on
        proxy.stop();
        EXPECT_TRUE(recording.close());
        std::vector<std::string> comments;
        EXPECT_TRUE(load_sessions(capture, sessions, comments, error)) << error;
        return replies;
    }

    // Starts `recording` into the capture and `proxy` to the probe at
    // `probe_port`; a front-end's non-blocking socket connected through it,
    // or invalid_socket.
    SocketHandle connect_through(Recording& recording, std::unique_ptr<TcpProxy>& proxy, std::uint16_t probe_port) {
        std::string error;
        if (!recording.open(capture, {"test"}, error)) {
            ADD_FAILURE() << error;
            return invalid_socket;
        }
        proxy = std::make_unique<TcpProxy>(recording, loopback, probe_port, nullptr);
        if (!proxy->listen("127.0.0.1", 0)) return invalid_socket;
        const SocketHandle s = socket_open();
        if (socket_connect(s, loopback, proxy->port()) != SocketError::none) {
            socket_close(s);
            return invalid_socket;
        }
        socket_set_blocking(s, false);
        return s;
    }

    // The capture's one conversation, read back.
    StreamConversation read_back() {
        CaptureFile file;
        std::string error;
        EXPECT_TRUE(read_pcapng_file(capture, file, error)) << error;
        std::vector<StreamConversation> conversations;
        EXPECT_TRUE(read_conversations(file, conversations, error)) << error;
        EXPECT_EQ(conversations.size(), 1u);
        return conversations.empty() ? StreamConversation{} : conversations[0];
    }

    LoadedLibrary lib;
    std::vector<std::int32_t> results;  // of the last run_session
    fs::path dir;
    std::string capture;
};

Bytes stream_of(const StreamConversation& c, bool from_client) {
    Bytes all;
    for (const StreamEvent& e : c.events) {
        if (e.kind == StreamEvent::Kind::data && e.from_client == from_client) {
            all.insert(all.end(), e.bytes.begin(), e.bytes.end());
        }
    }
    return all;
}

// Waits at most 3 s for the replay to end; whether it has.
bool ended(const Replay& replay) {
    for (int i = 0; i < 150 && !replay.done(); ++i) std::this_thread::sleep_for(Millis(20));
    return replay.done();
}

TEST_F(ProxyReplay, TheCaptureHoldsExactlyWhatEachSideSent) {
    ProbePeer direct_peer;
    const std::vector<Bytes> direct = run_session(direct_peer.port(), demo_packets());

    ProbePeer peer;
    Recording recording;
    std::string error;
    ASSERT_TRUE(recording.open(capture, {"test"}, error)) << error;
    TcpProxy proxy(recording, loopback, peer.port(), nullptr);
    ASSERT_TRUE(proxy.listen("127.0.0.1", 0));
    const std::vector<Bytes> proxied = run_session(proxy.port(), demo_packets());
    ASSERT_TRUE(peer.wait_for_ended(1, Millis(3000)));
    std::this_thread::sleep_for(Millis(50));
    proxy.stop();
    ASSERT_TRUE(recording.close());
    EXPECT_EQ(proxied, direct) << "the same replies as without the proxy";

    const StreamConversation c = read_back();
    Bytes requests;
    for (const Bytes& r : peer.requests()) requests.insert(requests.end(), r.begin(), r.end());
    requests.push_back(0x01);  // the disconnect byte
    EXPECT_EQ(peer.close_bytes(), 1);
    EXPECT_EQ(stream_of(c, true), requests);
    Bytes replies;
    for (std::size_t i = 0; i < proxied.size(); ++i) {
        if (i != 3) replies.insert(replies.end(), proxied[i].begin(), proxied[i].end());  // 3: no reply on the wire
    }
    EXPECT_EQ(stream_of(c, false), replies);
    for (std::size_t i = 1; i < c.events.size(); ++i) EXPECT_GT(c.events[i].time_ns, c.events[i - 1].time_ns) << i;
    ASSERT_GE(c.events.size(), 3u);
    EXPECT_EQ(c.events.front().kind, StreamEvent::Kind::open);
    EXPECT_EQ(c.events[c.events.size() - 2].kind, StreamEvent::Kind::fin);
    EXPECT_EQ(c.events.back().kind, StreamEvent::Kind::fin);
}

TEST_F(ProxyReplay, ASessionReplayedFromItsCaptureGetsEveryReplyTheSame) {
    std::vector<Session> sessions;
    const std::vector<Bytes> recorded = record_demo(sessions);
    ASSERT_FALSE(sessions.empty());
    Reports reports;
    Replay replay(sessions, {false, false, reports.sink()});
    ASSERT_TRUE(replay.listen_tcp("127.0.0.1", 0));
    EXPECT_EQ(run_session(replay.port(), demo_packets()), recorded);
    EXPECT_TRUE(ended(replay));
    EXPECT_EQ(replay.differences(), 0) << reports.all();
    EXPECT_TRUE(reports.has("ended after 6 of 6 recorded requests, every one as recorded")) << reports.all();
}

TEST_F(ProxyReplay, RequestsBeyondTheRecordingAreCountedApart) {
    std::vector<Session> sessions;
    record_demo(sessions);
    ASSERT_FALSE(sessions.empty());
    Reports reports;
    Replay replay(sessions, {false, false, reports.sink()});
    ASSERT_TRUE(replay.listen_tcp("127.0.0.1", 0));
    // The recorded requests, then one more, sent straight on a socket: the
    // replay answers the recorded ones and has nothing for the last.
    Bytes all;
    for (const Exchange& e : sessions[0].exchanges) all.insert(all.end(), e.request.begin(), e.request.end());
    const std::size_t recorded = sessions[0].exchanges.size();
    const Bytes extra{0x55, 0x01, 0x00};
    all.insert(all.end(), extra.begin(), extra.end());
    const SocketHandle s = socket_open();
    ASSERT_EQ(socket_connect(s, loopback, replay.port()), SocketError::none);
    SocketError error;
    ASSERT_EQ(socket_send(s, all.data(), static_cast<int>(all.size()), error), static_cast<int>(all.size()));
    std::this_thread::sleep_for(Millis(200));
    socket_close(s);
    EXPECT_TRUE(ended(replay));
    const std::string n = std::to_string(recorded);
    EXPECT_TRUE(reports.has("ended after " + n + " of " + n +
                            " recorded requests and 1 request not in the recording, 1 differed"))
        << reports.all();
}

TEST_F(ProxyReplay, ARequestThatDiffersIsReportedAndAStrictReplayEndsThere) {
    std::vector<Session> sessions;
    const std::vector<Bytes> recorded = record_demo(sessions);
    ASSERT_FALSE(sessions.empty());
    std::vector<Bytes> changed = demo_packets();
    changed[1][5] = 0x20;  // read_memory from another address

    for (const bool strict : {false, true}) {
        SCOPED_TRACE(strict ? "strict" : "default");
        Reports reports;
        Replay replay(sessions, {false, strict, reports.sink()});
        ASSERT_TRUE(replay.listen_tcp("127.0.0.1", 0));
        const std::vector<Bytes> replies = run_session(replay.port(), changed, !strict);
        EXPECT_TRUE(ended(replay));
        EXPECT_EQ(replay.differences(), 1);
        EXPECT_TRUE(
            reports.has("connection 1, request 2 (read_memory): differs from the recorded request at byte 5\n"
                        "  recorded: 55 32 00 00 10 00 00 10 00\n"
                        "  received: 55 32 00 00 10 20 00 10 00"))
            << reports.all();
        if (strict) {
            EXPECT_TRUE(reports.has("strict replay: ended at the first difference"));
            EXPECT_NE(results[1], 0) << "no reply: the replay has closed the connection";
        } else {
            EXPECT_EQ(replies, recorded) << "answered with the recorded replies all the same";
        }
    }
}

// A probe that answers 5 bytes of a 15-byte reply and then closes, or
// resets, the connection.
class HalfReplyProbe {
public:
    explicit HalfReplyProbe(bool reset) {
        listener_ = socket_listen(loopback, port_);
        thread_ = std::thread([this, reset] {
            if (socket_wait_readable(listener_, 3000) <= 0) return;
            const SocketHandle s = socket_accept(listener_);
            std::uint8_t request[16];
            SocketError error;
            if (socket_wait_readable(s, 3000) > 0 && socket_recv(s, request, sizeof request, error) > 0) {
                const std::uint8_t part[5] = {0x55, 0x01, 0x00, 0x00, 0x02};
                socket_send(s, part, 5, error);
                std::this_thread::sleep_for(Millis(50));
            }
            reset ? socket_close_with_reset(s) : socket_close(s);
        });
    }
    ~HalfReplyProbe() {
        thread_.join();
        socket_close(listener_);
    }
    std::uint16_t port() const { return port_; }

private:
    SocketHandle listener_ = invalid_socket;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// What a front-end's socket sees of a connection through the proxy: the
// bytes, then how it ended (0 closed, -1 reset or failed; 1 still open
// after 3 s).
int front_end_sees(std::uint16_t port, const Bytes& request, Bytes& got) {
    const SocketHandle s = socket_open();
    if (socket_connect(s, loopback, port) != SocketError::none) return -2;
    SocketError error;
    if (!request.empty()) socket_send(s, request.data(), static_cast<int>(request.size()), error);
    std::uint8_t buffer[64];
    for (;;) {
        if (socket_wait_readable(s, 3000) <= 0) {
            socket_close(s);
            return 1;
        }
        const int n = socket_recv(s, buffer, sizeof buffer, error);
        if (n <= 0) {
            socket_close(s);
            return n == 0 ? 0 : -1;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
}

TEST_F(ProxyReplay, AProbeThatClosesOrResetsMidReplyIsPassedOnAndRecordedAsSuch) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "reset" : "close");
        if (reset && under_wine()) {
            std::cout << "under Wine a reset reads as a close: the reset case is left out\n";
            continue;
        }
        HalfReplyProbe probe(reset);
        Recording recording;
        std::string error;
        ASSERT_TRUE(recording.open(capture, {"test"}, error)) << error;
        TcpProxy proxy(recording, loopback, probe.port(), nullptr);
        ASSERT_TRUE(proxy.listen("127.0.0.1", 0));
        Bytes got;
        EXPECT_EQ(front_end_sees(proxy.port(), {0x55, 0x01, 0x00}, got), reset ? -1 : 0);
        EXPECT_EQ(got, (Bytes{0x55, 0x01, 0x00, 0x00, 0x02}));
        std::this_thread::sleep_for(Millis(50));
        proxy.stop();
        ASSERT_TRUE(recording.close());

        const StreamConversation c = read_back();
        EXPECT_EQ(stream_of(c, true), (Bytes{0x55, 0x01, 0x00}));
        EXPECT_EQ(stream_of(c, false), got);
        bool probe_ended = false;
        for (const StreamEvent& e : c.events) {
            if (!e.from_client && e.kind == (reset ? StreamEvent::Kind::reset : StreamEvent::Kind::fin)) {
                probe_ended = true;
            }
        }
        EXPECT_TRUE(probe_ended);

        // The replay does the same after the recorded half reply.
        std::vector<Session> sessions;
        std::vector<std::string> comments;
        ASSERT_TRUE(load_sessions(capture, sessions, comments, error)) << error;
        EXPECT_EQ(sessions[0].end, reset ? Session::End::probe_reset : Session::End::probe_closed);
        Replay replay(sessions, {});
        ASSERT_TRUE(replay.listen_tcp("127.0.0.1", 0));
        Bytes replayed;
        EXPECT_EQ(front_end_sees(replay.port(), {0x55, 0x01, 0x00}, replayed), reset ? -1 : 0);
        EXPECT_EQ(replayed, got);
    }
}

TEST_F(ProxyReplay, AProbeThatCannotBeReachedGivesTheFrontEndAReset) {
    Recording recording;
    std::string error;
    ASSERT_TRUE(recording.open(capture, {"test"}, error)) << error;
    Reports reports;
    TcpProxy proxy(recording, loopback, testing::closed_port(), reports.sink());
    ASSERT_TRUE(proxy.listen("127.0.0.1", 0));
    Bytes got;
    EXPECT_EQ(front_end_sees(proxy.port(), {}, got), under_wine() ? 0 : -1);
    proxy.stop();
    ASSERT_TRUE(recording.close());
    EXPECT_TRUE(reports.has("connection 1: the probe cannot be reached")) << reports.all();
    const StreamConversation c = read_back();
    ASSERT_EQ(c.events.size(), 2u);
    EXPECT_EQ(c.events[1].kind, StreamEvent::Kind::reset);
    EXPECT_FALSE(c.events[1].from_client);
}

// Who gets in is asked before the probe is connected to: a connection the
// admission refuses is closed with a line that names its address and the
// reason, reaches no probe and leaves nothing in the capture; one it admits
// is served as any other. The admission is told the front-end's address.
TEST_F(ProxyReplay, AConnectionTheAdmissionRefusesIsClosedBeforeTheProbeAndRecordedNowhere) {
    struct Row {
        const char* name;
        bool admit;
    };
    for (const Row row : {Row{"admitted", true}, Row{"refused", false}}) {
        SCOPED_TRACE(row.name);
        ProbePeer peer;
        Recording recording;
        std::string error;
        ASSERT_TRUE(recording.open(capture, {"test"}, error, false, PcapngWriter::Mode::replace)) << error;
        Reports reports;
        std::atomic<std::uint32_t> asked{0};
        TcpProxy proxy(recording, loopback, peer.port(), reports.sink(), [&](std::uint32_t address, std::string& why) {
            asked = address;
            why = "not this one";
            return row.admit;
        });
        ASSERT_TRUE(proxy.listen("127.0.0.1", 0));
        // get_version, and its reply of 5 bytes or the connection's end.
        const SocketHandle s = socket_open();
        ASSERT_EQ(socket_connect(s, loopback, proxy.port()), SocketError::none);
        const Bytes request{0x55, 0x01, 0x00};
        SocketError e = SocketError::none;
        socket_send(s, request.data(), static_cast<int>(request.size()), e);
        Bytes packet(static_cast<std::size_t>(max_send_length) + 16, 0);
        std::copy(request.begin(), request.end(), packet.begin());
        std::int32_t send = 0, length = 0;
        ASSERT_EQ(compute_lengths(packet.data(), {0, false}, send, length), LengthResult::ok);
        Bytes got;
        int end = 1;  // 1: the reply came whole; 0 a close, -1 a reset, 2 nothing within 3 s
        std::uint8_t buffer[64];
        while (got.size() < static_cast<std::size_t>(length)) {
            if (socket_wait_readable(s, 3000) <= 0) {
                end = 2;
                break;
            }
            const int n = socket_recv(s, buffer, sizeof buffer, e);
            if (n <= 0) {
                end = n == 0 ? 0 : -1;
                break;
            }
            got.insert(got.end(), buffer, buffer + n);
        }
        socket_close(s);
        if (row.admit) {
            EXPECT_TRUE(peer.wait_for_ended(1, Millis(3000)));
        }
        proxy.stop();
        ASSERT_TRUE(recording.close());
        EXPECT_EQ(asked.load(), loopback);

        CaptureFile file;
        ASSERT_TRUE(read_pcapng_file(capture, file, error)) << error;
        std::vector<StreamConversation> conversations;
        const bool any = read_conversations(file, conversations, error);
        if (row.admit) {
            EXPECT_EQ(end, 1);
            EXPECT_EQ(got.size(), static_cast<std::size_t>(length));
            EXPECT_EQ(peer.requests().size(), 1u);
            EXPECT_TRUE(any) << error;
            EXPECT_EQ(conversations.size(), 1u);
            EXPECT_EQ(proxy.connections(), 1);
            EXPECT_FALSE(reports.has("refused")) << reports.all();
        } else {
            // A close, or a reset where the request was still unread; never a
            // wait, and not a byte.
            EXPECT_LE(end, 0);
            EXPECT_TRUE(got.empty());
            EXPECT_TRUE(peer.requests().empty());
            EXPECT_FALSE(any && !conversations.empty());
            EXPECT_EQ(proxy.connections(), 0);
            EXPECT_TRUE(reports.has("a connection from 127.0.0.1 port ")) << reports.all();
            EXPECT_TRUE(reports.has(" refused: not this one; closed, not recorded")) << reports.all();
        }
    }
}

// Bytes that differ from one position to the next over a long stretch, so
// that a piece recorded from the wrong buffer or at the wrong place shows.
Bytes pattern(std::size_t count, std::uint32_t seed) {
    Bytes b(count);
    std::uint32_t x = seed;
    for (std::uint8_t& v : b) {
        x = x * 1103515245u + 12345u;
        v = static_cast<std::uint8_t>(x >> 16);
    }
    return b;
}

// Sends `bytes` on the non-blocking socket `s` as room comes, reading what
// comes meanwhile into `got`, until everything is sent and `expected` bytes
// have come (or 10 s pass); false on a failure or at the limit.
bool exchange_at_once(SocketHandle s, const Bytes& bytes, std::size_t expected, Bytes& got) {
    std::size_t sent = 0;
    std::uint8_t buffer[65536];
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((sent < bytes.size() || got.size() < expected) && std::chrono::steady_clock::now() < limit) {
        SocketError error = SocketError::none;
        if (sent < bytes.size()) {
            const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size() - sent, 100000));
            const int n = socket_send(s, bytes.data() + sent, chunk, error);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n < 0 && error != SocketError::would_block) return false;
        }
        if (socket_wait_readable(s, sent < bytes.size() ? 1 : 100) > 0) {
            const int n = socket_recv(s, buffer, sizeof buffer, error);
            if (n > 0) got.insert(got.end(), buffer, buffer + n);
            if (n == 0 || (n < 0 && error != SocketError::would_block)) return false;
        }
    }
    return sent == bytes.size() && got.size() == expected;
}

// A probe that accepts one connection and runs `serve` on it.
class ScriptedProbe {
public:
    explicit ScriptedProbe(std::function<void(SocketHandle)> serve) {
        listener_ = socket_listen(loopback, port_);
        thread_ = std::thread([this, serve] {
            if (socket_wait_readable(listener_, 5000) <= 0) return;
            const SocketHandle s = socket_accept(listener_);
            if (s == invalid_socket) return;
            serve(s);
            socket_close(s);
        });
    }
    ~ScriptedProbe() {
        join();
        socket_close(listener_);
    }
    // Waits for `serve` to end.
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::uint16_t port() const { return port_; }

private:
    SocketHandle listener_ = invalid_socket;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST_F(ProxyReplay, LongStreamsBothWaysAtOnceAreForwardedAndRecordedExactly) {
    // Both sides send 4 MiB at the same time and read only as they go:
    // the proxy must keep both directions moving, and record every byte of
    // each, in order, whatever pieces it reads them in.
    const Bytes up = pattern(std::size_t{4} << 20, 1), down = pattern(std::size_t{4} << 20, 2);
    Bytes probe_got;
    bool probe_ok = false;
    ScriptedProbe probe([&](SocketHandle s) {
        socket_set_blocking(s, false);
        probe_ok = exchange_at_once(s, down, up.size(), probe_got);
    });
    Recording recording;
    std::unique_ptr<TcpProxy> proxy;
    const SocketHandle s = connect_through(recording, proxy, probe.port());
    ASSERT_NE(s, invalid_socket);
    Bytes front_end_got;
    EXPECT_TRUE(exchange_at_once(s, up, down.size(), front_end_got));
    socket_close(s);
    probe.join();
    std::this_thread::sleep_for(Millis(100));
    proxy->stop();
    ASSERT_TRUE(recording.close());
    EXPECT_TRUE(probe_ok);
    EXPECT_TRUE(front_end_got == down) << "the front-end got the probe's bytes as sent";
    EXPECT_TRUE(probe_got == up) << "the probe got the front-end's bytes as sent";
    const StreamConversation c = read_back();
    EXPECT_TRUE(stream_of(c, true) == up) << "recorded: " << stream_of(c, true).size() << " bytes";
    EXPECT_TRUE(stream_of(c, false) == down) << "recorded: " << stream_of(c, false).size() << " bytes";
}

// Sends `flood` over and over on the non-blocking socket `s` until nothing
// more goes for 200 ms (64 MiB at most): every buffer on the way is full.
// The count sent.
std::size_t send_until_held(SocketHandle s, const Bytes& flood) {
    std::size_t sent = 0;
    for (auto quiet_since = std::chrono::steady_clock::now();
         sent < (std::size_t{64} << 20) && std::chrono::steady_clock::now() - quiet_since < Millis(200);) {
        SocketError e;
        const std::size_t at = sent % flood.size();
        const int n = socket_send(s, flood.data() + at, static_cast<int>(flood.size() - at), e);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            quiet_since = std::chrono::steady_clock::now();
        } else {
            std::this_thread::sleep_for(Millis(1));
        }
    }
    return sent;
}

// Waits up to `limit` for `flag`.
void wait_for(const std::atomic<bool>& flag, Millis limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; !flag && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(Millis(5));
    }
}

TEST_F(ProxyReplay, AProbeThatStopsReadingHoldsUpOnlyWhatIsSentToIt) {
    // The probe reads nothing and answers once the front-end's bytes have
    // filled every buffer on the way: its answer still reaches the front-end.
    const Bytes answer = pattern(3000, 3);
    std::atomic<bool> held{false}, finished{false};
    ScriptedProbe probe([&](SocketHandle s) {
        wait_for(held, Millis(10000));
        SocketError error;
        socket_send(s, answer.data(), static_cast<int>(answer.size()), error);
        wait_for(finished, Millis(10000));
    });
    Recording recording;
    std::unique_ptr<TcpProxy> proxy;
    const SocketHandle s = connect_through(recording, proxy, probe.port());
    ASSERT_NE(s, invalid_socket);
    const Bytes flood = pattern(std::size_t{1} << 20, 4);
    const std::size_t sent = send_until_held(s, flood);
    held = true;
    Bytes got;
    std::uint8_t buffer[4096];
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (got.size() < answer.size() && std::chrono::steady_clock::now() < limit) {
        if (socket_wait_readable(s, 100) <= 0) continue;
        SocketError e;
        const int n = socket_recv(s, buffer, sizeof buffer, e);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_TRUE(got == answer) << got.size() << " of " << answer.size() << " bytes came";
    finished = true;
    socket_close(s);
    proxy->stop();
    ASSERT_TRUE(recording.close());
    const StreamConversation c = read_back();
    EXPECT_TRUE(stream_of(c, false) == answer);
    const Bytes recorded = stream_of(c, true);
    EXPECT_GT(recorded.size(), 0u);
    EXPECT_LE(recorded.size(), sent);
    bool prefix = true;
    for (std::size_t i = 0; i < recorded.size() && prefix; ++i) prefix = recorded[i] == flood[i % flood.size()];
    EXPECT_TRUE(prefix) << "what the proxy read is recorded as sent";
}

TEST_F(ProxyReplay, AWayHeldUpGoesOnWithWhatCameMeanwhileAndTheCloseAfterIt) {
    // The probe reads nothing until the front-end's bytes have filled every
    // buffer on the way and the front-end has closed its side behind them;
    // then it reads to the end. What the proxy held and what waited unread
    // behind it must all arrive, in order, and then the close, both in the
    // capture too.
    std::atomic<bool> held{false};
    Bytes probe_got;
    bool probe_saw_close = false;
    ScriptedProbe probe([&](SocketHandle s) {
        wait_for(held, Millis(10000));
        std::this_thread::sleep_for(Millis(50));
        std::vector<std::uint8_t> buffer(65536);
        for (auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
             std::chrono::steady_clock::now() < limit;) {
            if (socket_wait_readable(s, 100) <= 0) continue;
            SocketError e;
            const int n = socket_recv(s, buffer.data(), static_cast<int>(buffer.size()), e);
            if (n <= 0) {
                probe_saw_close = n == 0;
                break;
            }
            probe_got.insert(probe_got.end(), buffer.begin(), buffer.begin() + n);
        }
    });
    Recording recording;
    std::unique_ptr<TcpProxy> proxy;
    const SocketHandle s = connect_through(recording, proxy, probe.port());
    ASSERT_NE(s, invalid_socket);
    socket_set_blocking(s, false);
    const Bytes flood = pattern(std::size_t{1} << 20, 7);
    const std::size_t sent = send_until_held(s, flood);
    socket_shutdown_send(s);
    held = true;
    probe.join();
    socket_close(s);
    proxy->stop();
    ASSERT_TRUE(recording.close());
    Bytes expected(sent);
    for (std::size_t i = 0; i < sent; ++i) expected[i] = flood[i % flood.size()];
    EXPECT_TRUE(probe_got == expected) << probe_got.size() << " of " << sent << " bytes came";
    EXPECT_TRUE(probe_saw_close) << "the front-end's close came after its bytes";
    const StreamConversation c = read_back();
    EXPECT_TRUE(stream_of(c, true) == expected) << "recorded: " << stream_of(c, true).size() << " bytes";
    bool fin_after = false;
    for (const StreamEvent& e : c.events) {
        if (e.kind == StreamEvent::Kind::fin && e.from_client) fin_after = true;
        if (e.kind == StreamEvent::Kind::data && e.from_client) fin_after = false;
    }
    EXPECT_TRUE(fin_after) << "the front-end's close is recorded after its last bytes";
}

TEST_F(ProxyReplay, AFrontEndThatResetsWhileAWayIsHeldUpIsPassedOnAndRecorded) {
    // The front-end resets while what the proxy passes on cannot go: to it
    // (it reads nothing, with or without closing its side first), or to a
    // probe that has stopped reading. The proxy must see the reset on its
    // own, pass it on to the probe and record it as a reset.
    if (under_wine()) {
        std::cout << "under Wine a reset reads as a close: left out\n";
        return;
    }
    enum class Held { replies, replies_after_its_close, requests };
    for (const Held held : {Held::replies, Held::replies_after_its_close, Held::requests}) {
        SCOPED_TRACE(held == Held::replies    ? "replies"
                     : held == Held::requests ? "requests"
                                              : "replies, its side closed");
        std::atomic<bool> probe_held{false};
        SocketError probe_saw = SocketError::none;
        ScriptedProbe probe([&](SocketHandle s) {
            socket_set_blocking(s, false);
            if (held != Held::requests) send_until_held(s, pattern(std::size_t{1} << 20, 5));
            probe_held = true;
            // Until the reset comes (or 5 s): reading nothing.
            SocketWatch w{s, SocketWatch::For::failure, false};
            for (int i = 0; i < 500 && !w.ready; ++i) socket_wait_any(&w, 1, 10);
            probe_saw = socket_pending_error(s);
        });
        Recording recording;
        std::unique_ptr<TcpProxy> proxy;
        const SocketHandle s = connect_through(recording, proxy, probe.port());
        ASSERT_NE(s, invalid_socket);
        if (held == Held::requests) send_until_held(s, pattern(std::size_t{1} << 20, 6));
        if (held == Held::replies_after_its_close) socket_shutdown_send(s);
        wait_for(probe_held, Millis(10000));
        socket_close_with_reset(s);
        probe.join();
        EXPECT_EQ(probe_saw, SocketError::reset) << "the reset reached the probe before the proxy's stop";
        proxy->stop();
        ASSERT_TRUE(recording.close());
        const StreamConversation c = read_back();
        ASSERT_FALSE(c.events.empty());
        EXPECT_EQ(c.events.back().kind, StreamEvent::Kind::reset);
        EXPECT_TRUE(c.events.back().from_client) << "recorded as the front-end's reset";
    }
}

// A replay tells how far each recorded conversation was served: one whole,
// one whose front-end left after its first request, one no connection came
// for.
TEST_F(ProxyReplay, AReplayTellsWhichConversationsAndRequestsWereNotServed) {
    std::vector<Session> sessions;
    const std::vector<Bytes> recorded = record_demo(sessions);
    ASSERT_EQ(sessions.size(), 1u);
    const Session demo = sessions[0];
    Replay replay({demo, demo, demo}, {false, false, nullptr});
    ASSERT_TRUE(replay.listen_tcp("127.0.0.1", 0));
    EXPECT_EQ(run_session(replay.port(), demo_packets()), recorded);

    // get_version alone, its reply read, then the front-end closes.
    const SocketHandle s = socket_open();
    ASSERT_EQ(socket_connect(s, loopback, replay.port()), SocketError::none);
    const Bytes version{0x55, 0x01, 0x00};
    SocketError error = SocketError::none;
    ASSERT_EQ(socket_send(s, version.data(), 3, error), 3);
    std::uint8_t reply[64];
    for (int got = 0, waited = 0; got < 4 && waited < 3000; waited += 20) {
        if (socket_wait_readable(s, 20) <= 0) continue;
        const int n = socket_recv(s, reply, sizeof reply, error);
        if (n <= 0) break;
        got += n;
    }
    socket_close(s);
    for (int i = 0; i < 150 && replay.progress()[1].served < 1; ++i) std::this_thread::sleep_for(Millis(20));
    std::this_thread::sleep_for(Millis(100));  // the replay sees the close
    replay.stop();
    EXPECT_FALSE(replay.done());

    const std::vector<Replay::Progress> p = replay.progress();
    ASSERT_EQ(p.size(), 3u);
    EXPECT_TRUE(p[0].whole());
    EXPECT_EQ(p[0].served, 6u);
    EXPECT_TRUE(p[1].begun);
    EXPECT_FALSE(p[1].whole());
    EXPECT_EQ(p[1].served, 1u);
    EXPECT_EQ(p[1].recorded, 6u);
    EXPECT_FALSE(p[2].begun);
    EXPECT_EQ(p[2].served, 0u);
}

// A serial proxy whose front-end's line is not read: the probe's bytes fill
// the line, and the pump's write waits for room. A stop ends it all the same,
// and the capture holds what came from the probe.
TEST(SerialProxyStop, AStopEndsAPumpWhoseLineIsNotRead) {
#ifdef _WIN32
    GTEST_SKIP() << "no pseudo-terminals: the end-to-end test covers it on COM ports";
#else
    std::string probe_name, error;
    int probe_keep = -1;
    const int probe = sim::serial_line_open("", probe_name, probe_keep, error);
    ASSERT_GE(probe, 0) << error;
    const std::string path = (fs::temp_directory_path() / "probelink-serial-stop.pcapng").string();
    Recording recording;
    ASSERT_TRUE(recording.open(path, {"serial line: test"}, error)) << error;
    auto proxy = std::make_unique<SerialProxy>(recording, nullptr);
    // The probe's side is the far end of the test's pair, which the test
    // held open; the proxy opens it as its device.
    ASSERT_TRUE(proxy->open("", probe_name, 115200, error)) << error;
    std::atomic<bool> enough{false};
    std::thread probe_writes([&] {
        const Bytes bytes(4096, 0x5A);
        while (!enough) {
            if (sim::serial_line_write(probe, bytes.data(), static_cast<int>(bytes.size()), &enough) < 0) break;
        }
    });
    std::this_thread::sleep_for(Millis(300));  // the front-end's line fills
    auto stopped = std::async(std::launch::async, [&] { proxy->stop(); });
    const bool in_time = stopped.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    EXPECT_TRUE(in_time) << "the stop waits for a write that cannot go on";
    if (!in_time) {
        // Drain the front-end's line, so that the test ends.
        std::string front_name, e;
        int keep = -1;
        const int front = sim::serial_line_open(proxy->front_name(), front_name, keep, e);
        std::uint8_t b[4096];
        while (stopped.wait_for(Millis(1)) != std::future_status::ready) sim::serial_line_read(front, b, sizeof b);
        sim::serial_line_close(front);
    }
    enough = true;
    probe_writes.join();
    proxy.reset();
    EXPECT_TRUE(recording.close());
    sim::serial_line_close(probe);
    sim::serial_line_close(probe_keep);

    CaptureFile file;
    ASSERT_TRUE(read_pcapng_file(path, file, error)) << error;
    std::vector<StreamConversation> conversations;
    ASSERT_TRUE(read_conversations(file, conversations, error)) << error;
    ASSERT_EQ(conversations.size(), 1u);
    EXPECT_GT(stream_of(conversations[0], false).size(), 4096u) << "what came from the probe is recorded";
    fs::remove(path);
#endif
}

// Where each packet block of a capture file ends, in the order of the file.
std::vector<std::size_t> packet_ends(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return {};
    Bytes b;
    std::uint8_t chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) b.insert(b.end(), chunk, chunk + n);
    std::fclose(f);
    std::vector<std::size_t> ends;
    for (std::size_t at = 0; at + 8 <= b.size();) {
        const std::uint32_t type = b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
        const std::uint32_t length = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | std::uint32_t{b[at + 7]} << 24;
        if (length < 12 || at + length > b.size()) break;
        at += length;
        if (type == 6) ends.push_back(at);
    }
    return ends;
}

TEST(Recording, AFlushPutsWhatCameBeforeItInTheFileWhilePacketsKeepComing) {
    // A busy session never leaves the queue empty for long: each flush (the
    // proxy asks for one every second) must still end, with every packet
    // recorded before it in the file, well within the second. The packets
    // come four times slower than this build records them (measured first),
    // so the writer keeps up but is never idle for long.
    const std::string path = (fs::temp_directory_path() / "probelink-flush-under-load.pcapng").string();
    Recording recording;
    std::string error;
    ASSERT_TRUE(recording.open(path, {}, error)) << error;
    Conversation conversation(recording, 50000);
    const Bytes piece(200, 0x5A);
    const auto measured = std::chrono::steady_clock::now();
    constexpr int trial = 5000;
    for (int i = 0; i < trial; ++i) conversation.data(false, piece.data(), piece.size());
    ASSERT_TRUE(recording.flush());
    const auto period = std::max<std::chrono::nanoseconds>(std::chrono::microseconds(2),
                                                           (std::chrono::steady_clock::now() - measured) * 4 / trial);
    std::atomic<int> recorded{trial};
    std::atomic<bool> stop{false}, gave_up{false};
    std::thread feeder([&] {
        const auto start = std::chrono::steady_clock::now();
        const auto limit = start + std::chrono::seconds(1);  // the proxy's flushes come every second
        for (auto next = start; !stop;) {
            conversation.data(false, piece.data(), piece.size());
            ++recorded;
            next += period;
            while (std::chrono::steady_clock::now() < next) {
            }
            if (std::chrono::steady_clock::now() > limit) {
                gave_up = true;
                return;
            }
        }
    });
    std::this_thread::sleep_for(Millis(20));
    // How many had been recorded when each flush began, and the file's size
    // when it ended; the file is looked at once the packets have stopped.
    std::vector<std::pair<int, std::uintmax_t>> flushes;
    for (int i = 0; i < 5; ++i) {
        const int before = recorded;
        ASSERT_TRUE(recording.flush());
        flushes.emplace_back(before, fs::file_size(path));
    }
    EXPECT_FALSE(gave_up) << "five flushes took more than a second: they waited for a pause in the packets";
    stop = true;
    feeder.join();
    ASSERT_TRUE(recording.close());
    const std::vector<std::size_t> ends = packet_ends(path);
    EXPECT_EQ(ends.size(), static_cast<std::size_t>(recorded.load()));
    for (const auto& [before, size] : flushes) {
        ASSERT_LE(static_cast<std::size_t>(before), ends.size());
        if (before > 0) {
            EXPECT_LE(ends[static_cast<std::size_t>(before) - 1], size) << "a packet recorded before the flush";
        }
    }
    fs::remove(path);
}

TEST(Recording, ACaptureFileThatCannotBeWrittenIsSaidSo) {
    Recording recording;
    std::string error;
    const std::string path = (fs::temp_directory_path() / "probelink-no-such-dir" / "x.pcapng").string();
    EXPECT_FALSE(recording.open(path, {}, error));
    EXPECT_NE(error.find("cannot write the capture file " + path), std::string::npos) << error;
}

}  // namespace
}  // namespace probelink::capture
