#include "peer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "packet/packet.h"
#include "platform/socket.h"

namespace bench {
namespace {

using namespace probelink;

constexpr std::uint8_t slow_marker = 0x56;
constexpr std::chrono::microseconds slow_answer{200};

bool send_all(SocketHandle s, const std::uint8_t* bytes, int count) {
    SocketError error = SocketError::none;
    while (count > 0) {
        const int n = socket_send(s, bytes, count, error);
        if (n <= 0) return false;
        bytes += n;
        count -= n;
    }
    return true;
}

// One connection: takes requests as they come (in pieces or several at once),
// skips bytes that start no frame (the client's goodbye byte), and answers
// each whole request.
void serve(SocketHandle s, bool hold) {
    // Requests are taken in reads of at most one longest request; what is left
    // over is always less than one. So a frame starts below twice that, and
    // the buffer holds a whole longest request beyond it.
    const std::size_t read_size = static_cast<std::size_t>(max_send_length);
    std::vector<std::uint8_t> in(3 * read_size);
    std::vector<std::uint8_t> out(static_cast<std::size_t>(max_reply_length), 0);
    std::size_t start = 0;
    std::size_t have = 0;
    for (;;) {
        for (;;) {
            while (start < have && !is_frame_marker(in[start])) ++start;
            // "get_version" (3 bytes), which a front-end sends after each
            // connect, is whole before 8 bytes have come: the bytes its rule
            // may look at beyond it read as zeros.
            const bool version_request = have - start >= 3 && in[start + 1] == 0x01;
            if (have - start < 8 && !version_request) break;
            if (have - start < 8) std::fill_n(&in[have], start + 8 - have, std::uint8_t{0});
            std::int32_t send_length = 0;
            std::int32_t reply_length = 0;
            // The rules may look at bytes that have not come yet: they lie
            // within the buffer.
            if (compute_lengths(&in[start], LengthContext{}, send_length, reply_length) != LengthResult::ok) {
                socket_close(s);
                return;
            }
            if (have - start < static_cast<std::size_t>(send_length)) break;
            // A request with the frame marker 0x56 is answered after 200 us,
            // as a probe that takes its time.
            if (in[start] == slow_marker) std::this_thread::sleep_for(slow_answer);
            out[0] = 0x55;
            out[1] = in[start + 1];
            out[reply_length - 1] = frame_checksum(out.data(), 2);
            const bool sent = send_all(s, out.data(), reply_length);
            out[reply_length - 1] = 0;
            if (!sent) {
                socket_close(s);
                return;
            }
            start += static_cast<std::size_t>(send_length);
        }
        if (start == have) {
            start = have = 0;
        } else if (start > 0) {
            std::memmove(in.data(), in.data() + start, have - start);
            have -= start;
            start = 0;
        }
        SocketError error = SocketError::none;
        const int n = socket_recv(s, in.data() + have, static_cast<int>(read_size), error);
        if (n <= 0) {
            // The holding port keeps its side open for as long as the process
            // runs.
            if (!hold) socket_close(s);
            return;
        }
        have += static_cast<std::size_t>(n);
    }
}

void accept_all(SocketHandle listener, bool hold) {
    for (;;) {
        const SocketHandle s = socket_accept(listener);
        if (s == invalid_socket) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::thread(serve, s, hold).detach();
    }
}

}  // namespace

int run_peer(std::uint16_t answer_port, std::uint16_t hold_port, bool until_stdin_closes) {
    socket_layer_start();
    std::uint32_t loopback = 0;
    socket_resolve("127.0.0.1", loopback);
    const SocketHandle answer = socket_listen(loopback, answer_port, 64);
    const SocketHandle hold = socket_listen(loopback, hold_port, 64);
    if (answer == invalid_socket || hold == invalid_socket) {
        std::fprintf(stderr, "peer: cannot listen on 127.0.0.1\n");
        return 1;
    }
    std::printf("ports %u %u\n", static_cast<unsigned>(answer_port), static_cast<unsigned>(hold_port));
    std::fflush(stdout);
    std::thread(accept_all, answer, false).detach();
    std::thread(accept_all, hold, true).detach();
    if (until_stdin_closes) {
        while (std::fgetc(stdin) != EOF) {
        }
        // Connection threads may still be serving: end without unwinding them.
        std::fflush(stdout);
        std::_Exit(0);
    }
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace bench
