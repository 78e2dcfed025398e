// TCP link: one IPv4 stream socket to the probe, carrying the packets as they
// are. The receive thread blocks in tcp_receive while the caller sends.
#include "links/tcp.h"

#include <chrono>
#include <memory>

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

// The link's handle points at its connection: the socket, and the waiter
// through which the receive thread waits for input and is woken.
struct TcpConnection {
    SocketHandle socket = invalid_socket;
    SocketWaiter waiter;
};

TcpConnection* connection_of(LinkHandle h) { return reinterpret_cast<TcpConnection*>(h); }

std::int32_t as_ms(Clock::duration d) {
    return static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Waits in slices of one second for the connect to finish, handing the
// caller's messages on between slices; Escape or the limit gives up.
bool wait_for_connection(SocketHandle s) {
    WaitCursor cursor;
    MessagePump messages;
    const Clock::time_point end = deadline_after(connect_limit);
    for (;;) {
        cursor.show();
        if (socket_wait_writable(s, as_ms(limit(connect_slice))) > 0) {
            // A refused attempt shows as writable on some socket layers: only
            // a socket without a pending error is connected.
            return socket_pending_error(s) == SocketError::none;
        }
        if (messages.pump() == 1) return false;
        if (Clock::now() >= end) return false;
    }
}

// Ends a connection that the receive thread may be waiting on: shut it down,
// wake the thread and let it end, then close. A thread that does not end
// keeps its socket and waiter rather than have them closed under it and the
// socket's number given to the next socket or file the process opens.
void end_connection(TcpConnection* c) {
    socket_shutdown(c->socket);
    if (!stop_receive_thread()) return;
    c->waiter.close();
    socket_close(c->socket);
    delete c;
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
    // No call waits on the socket but the caller's receive, bounded by the
    // waiter: every send is bounded by its own wait, and the receive thread
    // receives only what its wait says is there.
    auto c = std::make_unique<TcpConnection>();
    c->socket = s;
    if (!connected || !c->waiter.open(s)) {
        c->waiter.close();
        socket_close(s);
        return PROBELINK_TCP_CONNECT_FAILED;
    }
    // Requests are small and a streamed download sends several without a
    // reply between them: none may wait for the probe's acknowledgement.
    socket_set_no_delay(s);
    link_state().link_up = 1;
    handle = reinterpret_cast<LinkHandle>(c.release());
    return 0;
}

// Hands every byte to the socket, or fails and takes the link down: a probe
// that got part of a packet would take the next packet as the rest of it.
// The socket is asked to wait only when it cannot take the bytes at once,
// and a send gives up once 10 s have passed with no byte taken, so a probe
// that stops reading holds a send no longer than that. (A socket may say it
// can take bytes and then take none: the wait after that is what is left of
// the 10 s, not 10 s more.)
std::int32_t tcp_send(const std::uint8_t* bytes, std::uint32_t length, std::int32_t) {
    LinkState& state = link_state();
    if (state.link_up == 0 || state.handle == no_handle) return PROBELINK_NO_REPLY;
    TcpConnection* c = connection_of(state.handle);

    std::uint32_t sent = 0;
    Clock::time_point give_up = deadline_after(send_wait);
    while (sent < length) {
        SocketError error = SocketError::none;
        const int n = socket_send_now(c->socket, bytes + sent, static_cast<int>(length - sent), error);
        if (n > 0) {
            sent += static_cast<std::uint32_t>(n);
            give_up = deadline_after(send_wait);
            continue;
        }
        if (n == 0 || error != SocketError::would_block) break;
        const Clock::duration left = give_up - Clock::now();
        if (left <= Clock::duration::zero() ||
            socket_wait_writable(c->socket, as_ms(std::chrono::ceil<std::chrono::milliseconds>(left))) <= 0)
            break;
    }
    if (sent == length) return 0;

    end_connection(c);
    state.handle = no_handle;
    state.link_up = 0;
    return PROBELINK_NO_REPLY;
}

// Runs on the receive thread, after its wait said input is there. The
// probe's orderly close ends the thread like a failure: a closed connection
// gives nothing more.
std::int32_t tcp_receive(std::int32_t size, std::uint8_t* buffer, LinkHandle handle) {
    SocketError error = SocketError::none;
    const int n = socket_recv_two(connection_of(handle)->socket, buffer, size, nullptr, 0, error);
    if (n < 0 && error == SocketError::would_block) return 0;
    return n > 0 ? n : -1;
}

std::int32_t tcp_wait_input(LinkHandle handle) { return connection_of(handle)->waiter.wait(); }

void tcp_wake(LinkHandle handle) { connection_of(handle)->waiter.wake(); }

void tcp_nudge(LinkHandle handle) { connection_of(handle)->waiter.nudge(); }

// Milliseconds to a deadline, rounded up so that a wait never ends before it.
std::int32_t ms_until(Clock::time_point deadline) {
    const Clock::duration left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<std::int32_t>(ms);
}

// Runs on the caller's thread while the receive thread stands aside: the
// caller waits in the receive itself. A closed or reset connection is a
// failure, after the bytes that came before it.
std::int32_t tcp_read(LinkHandle handle, std::uint8_t* buffer, std::int32_t least, std::int32_t most,
                      Clock::time_point deadline, LinkSpill* spill) {
    TcpConnection* c = connection_of(handle);
    // A read of what has come does not wait at all, and does not even
    // receive where the socket says that nothing is there. Bytes that came
    // after the receive that took a reply are found so before the next
    // request. Where the socket cannot tell, the receive itself asks: it
    // takes what came or finds nothing.
    if (least <= 0 && c->waiter.unread() == 0) return 0;
    std::int32_t got = 0;
    for (;;) {
        const std::int32_t ms = least <= 0 ? 0 : ms_until(deadline);
        SocketError error = SocketError::none;
        // What is still wanted, and what comes behind it in the same receive.
        std::uint8_t* extra = spill != nullptr ? spill->buffer + spill->taken : nullptr;
        const int extra_size = spill != nullptr ? spill->size - spill->taken : 0;
        int n = c->waiter.receive(buffer + got, most - got, extra, extra_size, ms, error);
        if (n > most - got) {
            spill->taken += n - (most - got);
            n = most - got;
        }
        if (n > 0) {
            got += n;
            if (got >= least || got == most) break;
            continue;
        }
        if (n < 0 && error == SocketError::would_block) {
            if (ms == 0) break;
            continue;  // nothing within this wait: wait on to the deadline
        }
        return got > 0 ? got : -1;
    }
    return got;
}

void tcp_close() {
    const LinkState& state = link_state();
    if (state.handle == no_handle) return;
    TcpConnection* c = connection_of(state.handle);
    SocketError ignored;
    socket_send_now(c->socket, &close_byte, 1, ignored);
    end_connection(c);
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

const LinkOps tcp_link_ops{tcp_connect,    tcp_send, tcp_receive, tcp_close, nullptr,
                           tcp_wait_input, tcp_wake, tcp_read,    tcp_nudge};

}  // namespace probelink
