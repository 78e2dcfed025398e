#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/clock.h"

namespace probelink {
namespace {

SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }

SocketError classify(int e) {
    switch (e) {
        case WSAEWOULDBLOCK:
        case WSAEINPROGRESS:
            return SocketError::would_block;
        case WSAENETRESET:
        case WSAECONNRESET:
            return SocketError::reset;
        case WSAECONNABORTED:
            return SocketError::aborted;
        default:
            return SocketError::other;
    }
}

// How long after a receive that left the socket empty a look at what has
// come is answered without asking.
constexpr std::chrono::milliseconds drained_just_now{1};

timeval to_timeval(std::int32_t ms) {
    timeval t;
    t.tv_sec = ms / 1000;
    t.tv_usec = (ms % 1000) * 1000;
    return t;
}

}  // namespace

SocketHandle socket_open() {
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    return s == INVALID_SOCKET ? invalid_socket : static_cast<SocketHandle>(s);
}

bool socket_resolve(const std::string& host, std::uint32_t& address) {
    const hostent* entry = ::gethostbyname(host.c_str());
    if (entry == nullptr || entry->h_addrtype != AF_INET || entry->h_addr_list[0] == nullptr) return false;
    std::memcpy(&address, entry->h_addr_list[0], sizeof address);
    return true;
}

bool socket_set_blocking(SocketHandle s, bool blocking) {
    u_long nonblocking = blocking ? 0 : 1;
    return ::ioctlsocket(sock(s), FIONBIO, &nonblocking) == 0;
}

void socket_set_no_delay(SocketHandle s) {
    const BOOL yes = TRUE;
    ::setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

SocketError socket_connect(SocketHandle s, std::uint32_t address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    if (::connect(sock(s), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return SocketError::none;
    return classify(::WSAGetLastError());
}

// Only the write set is watched: a connection attempt that fails is not
// reported here, and the connect goes on waiting to its limit.
int socket_wait_writable(SocketHandle s, std::int32_t ms) {
    fd_set write_set;
    FD_ZERO(&write_set);
    FD_SET(sock(s), &write_set);
    timeval limit = to_timeval(ms);
    const int r = ::select(0, nullptr, &write_set, nullptr, &limit);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

int socket_wait_readable(SocketHandle s, std::int32_t ms) {
    fd_set read_set;
    FD_ZERO(&read_set);
    FD_SET(sock(s), &read_set);
    timeval limit = to_timeval(ms);
    const int r = ::select(0, &read_set, nullptr, nullptr, &limit);
    return r < 0 ? -1 : r > 0 ? 1 : 0;
}

SocketError socket_pending_error(SocketHandle s) {
    int e = 0;
    int len = sizeof e;
    if (::getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&e), &len) != 0) {
        return SocketError::other;
    }
    return e == 0 ? SocketError::none : classify(e);
}

int socket_send(SocketHandle s, const std::uint8_t* bytes, int count, SocketError& error) {
    const int n = ::send(sock(s), reinterpret_cast<const char*>(bytes), count, 0);
    if (n == SOCKET_ERROR) {
        error = classify(::WSAGetLastError());
        return -1;
    }
    return n;
}

// A socket that a SocketWaiter watches is non-blocking already.
int socket_send_now(SocketHandle s, const std::uint8_t* bytes, int count, SocketError& error) {
    return socket_send(s, bytes, count, error);
}

int socket_recv(SocketHandle s, std::uint8_t* buffer, int size, SocketError& error) {
    const int n = ::recv(sock(s), reinterpret_cast<char*>(buffer), size, 0);
    if (n == SOCKET_ERROR) {
        error = classify(::WSAGetLastError());
        return -1;
    }
    return n;
}

namespace {

// The buffers of one receive into `first` and, once that is full, `second`
// (none when null or empty).
struct ReceiveParts {
    WSABUF parts[2];
    DWORD count;
    ReceiveParts(std::uint8_t* first, int first_size, std::uint8_t* second, int second_size)
        : parts{{static_cast<ULONG>(first_size), reinterpret_cast<char*>(first)},
                {static_cast<ULONG>(second != nullptr ? second_size : 0), reinterpret_cast<char*>(second)}},
          count(second != nullptr && second_size > 0 ? 2 : 1) {}
    int room() const { return static_cast<int>(parts[0].len + (count == 2 ? parts[1].len : 0)); }
};

}  // namespace

int socket_recv_two(SocketHandle s, std::uint8_t* first, int first_size, std::uint8_t* second, int second_size,
                    SocketError& error) {
    ReceiveParts into(first, first_size, second, second_size);
    DWORD n = 0;
    DWORD flags = 0;
    if (::WSARecv(sock(s), into.parts, into.count, &n, &flags, nullptr, nullptr) == SOCKET_ERROR) {
        error = classify(::WSAGetLastError());
        return -1;
    }
    return static_cast<int>(n);
}

int socket_unread(SocketHandle s) {
    u_long n = 0;
    return ::ioctlsocket(sock(s), FIONREAD, &n) == 0 ? static_cast<int>(std::min<u_long>(n, 0x7FFFFFFF)) : -1;
}

void socket_shutdown(SocketHandle s) { ::shutdown(sock(s), SD_BOTH); }
void socket_close(SocketHandle s) { ::closesocket(sock(s)); }

SocketHandle socket_listen(std::uint32_t address, std::uint16_t& port, int backlog) {
    const SocketHandle s = socket_open();
    if (s == invalid_socket) return s;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = address;
    at.sin_port = htons(port);
    int len = sizeof at;
    if (::bind(sock(s), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(sock(s), backlog) != 0 ||
        ::getsockname(sock(s), reinterpret_cast<sockaddr*>(&at), &len) != 0) {
        socket_close(s);
        return invalid_socket;
    }
    port = ntohs(at.sin_port);
    return s;
}

SocketHandle socket_listen_at(const std::string& host, std::uint16_t& port) {
    std::uint32_t address = 0;
    if (!socket_layer_start() || !socket_resolve(host, address)) return invalid_socket;
    return socket_listen(address, port);
}

SocketHandle socket_accept(SocketHandle listener) {
    const SOCKET s = ::accept(sock(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) return invalid_socket;
    socket_set_no_delay(static_cast<SocketHandle>(s));
    return static_cast<SocketHandle>(s);
}

void socket_close_with_reset(SocketHandle s) {
    linger l{1, 0};
    ::setsockopt(sock(s), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    ::closesocket(sock(s));
}

bool SocketWaiter::open(SocketHandle s) {
    close();
    // The socket's event resets itself when a wait takes it; recv records
    // the next FD_READ while input remains (a failed recv too). The wake
    // event stays set; the nudge event resets itself.
    HANDLE input = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE waker = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE nudger = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE received = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (input == nullptr || waker == nullptr || nudger == nullptr || received == nullptr ||
        ::WSAEventSelect(sock(s), input, FD_READ | FD_CLOSE) != 0) {
        for (HANDLE h : {input, waker, nudger, received}) {
            if (h != nullptr) CloseHandle(h);
        }
        return false;
    }
    socket_ = s;
    input_ = reinterpret_cast<std::intptr_t>(input);
    waker_ = reinterpret_cast<std::intptr_t>(waker);
    nudge_in_ = reinterpret_cast<std::intptr_t>(nudger);
    receive_event_ = reinterpret_cast<std::intptr_t>(received);
    return true;
}

int SocketWaiter::wait() {
    drained_at_ = 0;
    // The wake and the nudge come first, so that they win when the socket
    // is signalled too; its signal is then left for the next wait.
    const HANDLE all[3] = {reinterpret_cast<HANDLE>(waker_), reinterpret_cast<HANDLE>(nudge_in_),
                           reinterpret_cast<HANDLE>(input_)};
    const DWORD r = WaitForMultipleObjects(3, all, FALSE, INFINITE);
    if (r == WAIT_OBJECT_0 || r == WAIT_OBJECT_0 + 1) return 0;
    if (r == WAIT_OBJECT_0 + 2) return 1;
    // The wait itself failed: with no handle to wait on, sleep briefly rather
    // than spin, and let the receive find out what is wrong.
    Sleep(1);
    return 1;
}

// The wait is the receive's own: an overlapped receive that takes what is
// there at once, or else waits on its event within the limit, as a blocking
// receive does. Each call is a round trip to the system under Wine (to its
// server), so the receive costs what a plain blocking one costs: neither a
// try that finds nothing nor a wait on the socket's event before it. What
// has not come by the limit is cancelled, and the receive waits until the
// cancel is through, since its buffers are the caller's: bytes that came
// meanwhile are given, not lost.
int SocketWaiter::receive(std::uint8_t* first, int first_size, std::uint8_t* second, int second_size, std::int32_t ms,
                          SocketError& error) {
    ReceiveParts into(first, first_size, second, second_size);
    int n = -1;
    if (ms <= 0 || receive_event_ == -1) {
        n = socket_recv_two(socket_, first, first_size, second, second_size, error);
    } else {
        OVERLAPPED asked{};
        asked.hEvent = reinterpret_cast<HANDLE>(receive_event_);
        DWORD got = 0;
        DWORD flags = 0;
        if (::WSARecv(sock(socket_), into.parts, into.count, &got, &flags, &asked, nullptr) == 0) {
            n = static_cast<int>(got);
        } else if (const int e = ::WSAGetLastError(); e != WSA_IO_PENDING) {
            error = classify(e);
        } else {
            if (WaitForSingleObject(asked.hEvent, static_cast<DWORD>(ms)) == WAIT_TIMEOUT)
                CancelIo(reinterpret_cast<HANDLE>(sock(socket_)));
            if (::WSAGetOverlappedResult(sock(socket_), &asked, &got, TRUE, &flags)) {
                n = static_cast<int>(got);
            } else {
                const int failed = ::WSAGetLastError();
                error = failed == WSA_OPERATION_ABORTED ? SocketError::would_block : classify(failed);
            }
        }
    }
    // A receive that had room for more than it got, or found nothing, left
    // the socket empty.
    const bool drained = (n >= 0 && n < into.room()) || (n < 0 && error == SocketError::would_block);
    drained_at_ = drained ? Clock::now().time_since_epoch().count() : 0;
    return n;
}

// Asking costs a round trip to the system under Wine (ioctlsocket sets the
// thread's own event when it is answered), as much as a whole receive. Where
// this waiter's receive left the socket empty a moment ago, and no wait has
// been made since (the receive thread receives only after one), nothing but
// what a probe sends unasked can have come; and that can come as well just
// after an answer: the late-reply accounting takes it either way.
int SocketWaiter::unread() {
    const std::int64_t drained = drained_at_;
    if (drained != 0 && Clock::now().time_since_epoch().count() - drained <
                            std::chrono::duration_cast<Clock::duration>(drained_just_now).count())
        return 0;
    return socket_unread(socket_);
}

void SocketWaiter::wake() {
    if (waker_ != -1) SetEvent(reinterpret_cast<HANDLE>(waker_));
}

void SocketWaiter::nudge() {
    if (nudge_in_ != -1) SetEvent(reinterpret_cast<HANDLE>(nudge_in_));
}

void SocketWaiter::close() {
    if (input_ != -1) {
        ::WSAEventSelect(sock(socket_), nullptr, 0);
        CloseHandle(reinterpret_cast<HANDLE>(input_));
    }
    if (waker_ != -1) CloseHandle(reinterpret_cast<HANDLE>(waker_));
    if (nudge_in_ != -1) CloseHandle(reinterpret_cast<HANDLE>(nudge_in_));
    if (receive_event_ != -1) CloseHandle(reinterpret_cast<HANDLE>(receive_event_));
    input_ = waker_ = nudge_in_ = nudge_out_ = receive_event_ = -1;
    socket_ = invalid_socket;
    drained_at_ = 0;
}

bool socket_layer_start() {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

}  // namespace probelink
