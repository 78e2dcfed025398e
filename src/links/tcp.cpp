// TCP link: one IPv4 stream socket to the probe, carrying the packets as they
// are. The receive thread blocks in tcp_receive while the caller sends.
#include "links/tcp.h"

#include <chrono>

#include "diagnostics/settings.h"
#include "links/link.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "platform/ui.h"
#include "probelink/probelink.h"
#include "reception/receive.h"

namespace probelink {
namespace {

constexpr std::chrono::milliseconds connect_slice{1000};
constexpr std::chrono::milliseconds connect_limit{6000};
constexpr std::chrono::milliseconds send_wait{10000};
constexpr std::uint8_t close_byte = 0x01;

// The link state keeps 0 for "no socket", and 0 is a valid descriptor on
// POSIX: the handle holds the socket plus one.
LinkHandle handle_of(SocketHandle s) { return static_cast<LinkHandle>(s + 1); }
SocketHandle socket_of(LinkHandle h) { return static_cast<SocketHandle>(h - 1); }

std::int32_t as_ms(Clock::duration d) {
    return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Waits in slices of one second for the connect to finish, handing the
// caller's messages on between slices; Escape or the limit gives up.
bool wait_for_connection(SocketHandle s) {
    WaitCursor cursor;
    const Clock::time_point end = deadline_after(connect_limit);
    for (;;) {
        cursor.show();
        if (socket_wait_writable(s, as_ms(limit(connect_slice))) > 0) {
            // A refused attempt shows as writable on some socket layers: only
            // a socket without a pending error is connected.
            return socket_pending_error(s) == SocketError::none;
        }
        if (pump_messages() == 1) return false;
        if (Clock::now() >= end) return false;
    }
}

// Ends a socket that the receive thread may be blocked in: shut it down so
// that the thread's receive returns, let the thread end, then close. A thread
// that does not end keeps its socket open rather than have it closed under
// it and given to the next socket or file the process opens.
void end_socket(SocketHandle s) {
    socket_shutdown(s);
    if (stop_receive_thread()) socket_close(s);
}

std::int32_t tcp_connect(const ConnectTarget& target, LinkHandle& handle) {
    read_comm_timeout();
    handle = no_handle;
    const std::optional<TcpTarget> where = parse_tcp_target(target.host);
    if (!where) return PROBELINK_TCP_CONNECT_FAILED;

    const SocketHandle s = socket_open();
    if (s == invalid_socket) return PROBELINK_TCP_CONNECT_FAILED;
    std::uint32_t address = 0;
    if (!socket_resolve(where->host, address) || !socket_set_blocking(s, false)) {
        socket_close(s);
        return PROBELINK_TCP_CONNECT_FAILED;
    }
    const SocketError started = socket_connect(s, address, where->port);
    const bool connected =
        started == SocketError::none || (started == SocketError::would_block && wait_for_connection(s));
    if (!connected || !socket_set_blocking(s, true)) {
        socket_close(s);
        return PROBELINK_TCP_CONNECT_FAILED;
    }
    // Requests are small and a streamed download sends several without a
    // reply between them: none may wait for the probe's acknowledgement.
    socket_set_no_delay(s);
    link_state().link_up = 1;
    handle = handle_of(s);
    return 0;
}

// Hands every byte to the socket, or fails: a probe that got half a packet
// would take the next packet as the rest of it.
std::int32_t tcp_send(const std::uint8_t* bytes, std::uint32_t length, std::int32_t) {
    LinkState& state = link_state();
    if (state.link_up == 0 || state.handle == no_handle) return PROBELINK_NO_REPLY;
    const SocketHandle s = socket_of(state.handle);

    SocketError error = SocketError::other;
    std::uint32_t sent = 0;
    while (sent < length) {
        if (socket_wait_writable(s, as_ms(limit(send_wait))) <= 0) break;
        const int n = socket_send(s, bytes + sent, static_cast<int>(length - sent), error);
        if (n < 0) break;
        sent += static_cast<std::uint32_t>(n);
    }
    if (sent == length) return 0;

    if (error == SocketError::reset || error == SocketError::aborted) {
        end_socket(s);
        state.handle = no_handle;
        state.link_up = 0;
    }
    return PROBELINK_NO_REPLY;
}

// Runs on the receive thread. The probe's orderly close ends the thread like
// a failure: a closed connection gives nothing more.
std::int32_t tcp_receive(std::int32_t size, std::uint8_t* buffer, LinkHandle handle) {
    SocketError error = SocketError::none;
    const int n = socket_recv(socket_of(handle), buffer, size, error);
    return n > 0 ? n : -1;
}

void tcp_close() {
    const LinkState& state = link_state();
    if (state.handle == no_handle) return;
    const SocketHandle s = socket_of(state.handle);
    SocketError ignored;
    socket_send(s, &close_byte, 1, ignored);
    end_socket(s);
}

}  // namespace

std::optional<TcpTarget> parse_tcp_target(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return TcpTarget{text, probe_port};
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return TcpTarget{text.substr(0, colon), static_cast<std::uint16_t>(port)};
}

const LinkOps tcp_link_ops{tcp_connect, tcp_send, tcp_receive, tcp_close, nullptr};

}  // namespace probelink
