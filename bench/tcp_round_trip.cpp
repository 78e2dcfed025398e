// Round trips of "read_memory" over loopback TCP: through do_command, and as
// a plain blocking send and recv of the same bytes on a socket, in one run.
//   build/native/bin/tcp_round_trip [exchanges]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "probelink/probelink.h"
#include "support/probe_peer.h"

namespace {

using Clock = std::chrono::steady_clock;
using probelink::testing::ProbePeer;

// Takes its own copy, so sorting leaves the caller's samples in the order they were measured. An
// even count gives the upper of the two middle values: 500 samples give v[250], not an average.
double median_us(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
    // An argument that is not a number becomes 0: both loops are then skipped and the medians
    // print as 0.
    const int exchanges = argc > 1 ? std::atoi(argv[1]) : 500;
    probelink::socket_layer_start();
    ProbePeer peer;
    // read_memory of 16 bytes: 9 bytes out, 22 back.
    unsigned char packet[16] = {0x55, 0x32, 0, 0, 0x10, 0, 0, 0x10};
    unsigned char reply[64];

    // The underscore only holds the place of the command byte, which the next line sets to 0x00
    // for a connect.
    std::string text = "_" + peer.connect_text();
    text[0] = 0x00;
    std::vector<unsigned char> connect(text.begin(), text.end());
    connect.resize(connect.size() + 8, 0);
    if (do_command(connect.data(), nullptr) != 0) {
        std::fprintf(stderr, "connect failed\n");
        return 1;
    }
    std::vector<double> library;
    for (int i = 0; i < exchanges; ++i) {
        const auto t = Clock::now();
        if (do_command(packet, reply) != 0) {
            std::fprintf(stderr, "exchange %d failed\n", i);
            return 1;
        }
        library.push_back(us_since(t));
    }
    // The library's connection ends before the plain one opens, so that the two measurements do
    // not overlap.
    unsigned char disconnect[8] = {0x01};
    do_command(disconnect, nullptr);
    peer.wait_for_ended(1, std::chrono::seconds(2));

    using namespace probelink;
    const SocketHandle s = socket_open();
    std::uint32_t address = 0;
    socket_resolve("127.0.0.1", address);
    if (socket_connect(s, address, peer.port()) != SocketError::none) {
        std::fprintf(stderr, "plain connect failed\n");
        return 1;
    }
    std::vector<double> plain;
    SocketError error;
    for (int i = 0; i < exchanges; ++i) {
        const auto t = Clock::now();
        socket_send(s, packet, 9, error);
        int got = 0;
        // TCP keeps no message boundaries, so a reply may come in parts: after 16 bytes, the next
        // call asks for the remaining 6. A closed or failed socket must leave the loop, as got
        // would never reach 22.
        while (got < 22) {
            const int n = socket_recv(s, reply + got, 22 - got, error);
            if (n <= 0) return 1;
            got += n;
        }
        plain.push_back(us_since(t));
    }
    socket_close(s);

    std::printf("read_memory round trips over loopback TCP, %d each\n", exchanges);
    std::printf("  do_command            median %8.1f us\n", median_us(library));
    std::printf("  plain send and recv   median %8.1f us\n", median_us(plain));
    return 0;
}
