// The chaos probe itself, on loopback with its wait at 20 ms: what the
// chaos soak relies on to replay a failure and to tell a reply from noise.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "packet/packet.h"
#include "platform/socket.h"
#include "virtual_probe.h"

namespace probelink::sim {
namespace {

using Millis = std::chrono::milliseconds;

struct Session {
    std::vector<ChaosRecord> records;
    std::vector<Bytes> connections;  // what the probe sent on each connection
};

SocketHandle connect_to(std::uint16_t port) {
    std::uint32_t address = 0;
    if (!socket_resolve("127.0.0.1", address)) return invalid_socket;
    SocketHandle s = socket_open();
    if (s == invalid_socket) return s;
    socket_set_blocking(s, true);
    const SocketError e = socket_connect(s, address, port);
    if (e != SocketError::none && !(e == SocketError::would_block && socket_wait_writable(s, 2000) == 1)) {
        socket_close(s);
        return invalid_socket;
    }
    socket_set_no_delay(s);
    return s;
}

// `requests` read_memory requests, each sent once the probe has been quiet
// for 3 ms, on a new connection whenever the probe has ended the last one;
// every fault kind at 7 in 100. Each reads `count` bytes, or 4 to 103 by
// the request's number with a count of 0.
Session run_session(std::uint64_t seed, int requests, std::uint8_t count) {
    SimOptions options;
    options.keep_requests = false;
    options.chaos_seed = seed;
    options.chaos_tcp_wait = Millis(20);
    options.chaos_rates = ChaosRates{7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7};
    VirtualProbe probe(options);
    Session session;
    if (!probe.listen_tcp("127.0.0.1", 0)) return session;
    SocketHandle s = invalid_socket;
    std::uint8_t buffer[16384];
    const auto drain = [&](int quiet_ms) {
        while (s != invalid_socket && socket_wait_readable(s, quiet_ms) > 0) {
            SocketError error;
            const int n = socket_recv(s, buffer, sizeof buffer, error);
            if (n <= 0) {
                socket_close(s);
                s = invalid_socket;
                break;
            }
            session.connections.back().insert(session.connections.back().end(), buffer, buffer + n);
        }
    };
    for (int i = 0; i < requests; ++i) {
        if (s == invalid_socket) {
            s = connect_to(probe.port());
            if (s == invalid_socket) break;
            session.connections.emplace_back();
        }
        const std::uint8_t count_byte = count != 0 ? count : static_cast<std::uint8_t>(4 + i % 100);
        std::uint8_t request[9] = {0x55, 0x32, 0, 0, 0, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i),
                                   count_byte};
        SocketError error;
        socket_send(s, request, sizeof request, error);
        drain(3);
    }
    drain(200);
    if (s != invalid_socket) socket_close(s);
    probe.stop();
    session.records = probe.chaos_records(0);
    return session;
}

std::vector<std::pair<ChaosFault, std::string>> choices(const Session& s, std::size_t n) {
    std::vector<std::pair<ChaosFault, std::string>> c;
    for (std::size_t i = 0; i < std::min(n, s.records.size()); ++i) c.emplace_back(s.records[i].fault, s.records[i].what);
    return c;
}

TEST(ChaosProbe, TheSameSeedMakesTheSameChoicesRequestByRequest) {
    const Session a = run_session(11, 120, 40);
    const Session b = run_session(11, 120, 40);
    const Session other = run_session(12, 120, 40);
    // A request sent on a connection that the probe was about to end is
    // lost, as the timing goes, and the probe's choices follow the requests
    // it gets (a cut is drawn within the reply's length): with requests of
    // one length, the choices are compared request by request as far as
    // both runs came.
    const std::size_t n = std::min({a.records.size(), b.records.size(), other.records.size()});
    ASSERT_GE(n, 50u);
    const auto ca = choices(a, n);
    const auto cb = choices(b, n);
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(ca[i], cb[i]) << "request #" << i << ": " << chaos_fault_name(ca[i].first) << ", "
                                << chaos_fault_name(cb[i].first);
    }
    EXPECT_NE(choices(a, n), choices(other, n));
    // Every kind is done, and each reply carries its request's number.
    std::vector<int> kinds(static_cast<std::size_t>(ChaosFault::count), 0);
    for (const ChaosRecord& r : a.records) ++kinds[static_cast<std::size_t>(r.fault)];
    for (std::size_t k = 0; k < kinds.size(); ++k) EXPECT_GT(kinds[k], 0) << chaos_fault_name(static_cast<ChaosFault>(k));
    for (std::size_t i = 1; i < a.records.size(); ++i)
        EXPECT_NE(a.records[i].reply, a.records[i - 1].reply) << "replies #" << i - 1 << " and #" << i;
}

TEST(ChaosProbe, EveryFrameMarkerItSendsBeginsOneOfItsReplies) {
    const Session s = run_session(21, 120, 0);
    ASSERT_FALSE(s.records.empty());
    int markers = 0;
    for (const Bytes& stream : s.connections) {
        for (std::size_t p = 0; p < stream.size(); ++p) {
            if (!is_frame_marker(stream[p])) continue;
            ++markers;
            std::size_t end = p + 1;
            while (end < stream.size() && !is_frame_marker(stream[end])) ++end;
            // From the marker up to the next one: a reply, whole or cut
            // short, and whatever unasked bytes came behind it.
            const bool a_reply = std::any_of(s.records.begin(), s.records.end(), [&](const ChaosRecord& r) {
                const std::size_t n = std::min(end - p, r.reply.size());
                return std::equal(r.reply.begin(), r.reply.begin() + static_cast<std::ptrdiff_t>(n),
                                  stream.begin() + static_cast<std::ptrdiff_t>(p));
            });
            EXPECT_TRUE(a_reply) << "a frame marker at byte " << p << " that begins none of the probe's replies";
        }
    }
    EXPECT_GT(markers, 60);
}

}  // namespace
}  // namespace probelink::sim
