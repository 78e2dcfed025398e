/*
 * Carries IPv4 TCP over the POSIX socket calls and sorts their errno values into the few
 * SocketError kinds that callers act on. Addresses stay in network byte order throughout, while
 * ports are in host order and are swapped here. SocketWaiter holds a borrowed socket and two
 * pipes: open must succeed first, then wait blocks on all three and receive reads, with wake and
 * nudge ending a wait through the pipes. The waiter's socket is in blocking mode, so a call that
 * must not wait says so with MSG_DONTWAIT.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace probelink {
namespace {

int fd(SocketHandle s) { return static_cast<int>(s); }

// A connect still under way and an empty or full socket both become would_block, meaning try again
// later; EPIPE counts as a reset because the connection can no longer be written to.
SocketError classify(int e) {
    switch (e) {
        case EINPROGRESS:
        case EWOULDBLOCK:
            return SocketError::would_block;
        case ECONNRESET:
        case ENETRESET:
        case EPIPE:
            return SocketError::reset;
        case ECONNABORTED:
            return SocketError::aborted;
        default:
            return SocketError::other;
    }
}

// Gives 1 when the socket is ready, 0 when ms passed and -1 when poll failed. An error or hang-up
// also gives 1, so the call that follows has to find out which it was.
int wait_for(SocketHandle s, short events, std::int32_t ms) {
    pollfd p{fd(s), events, 0};
    int r;
    do {
        r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    return r > 0 ? 1 : 0;
}

}  // namespace

SocketHandle socket_open() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    return s < 0 ? invalid_socket : static_cast<SocketHandle>(s);
}

// Takes the first IPv4 address found and leaves `address` alone on failure. The result is already
// in network byte order, as socket_connect and socket_listen expect it.
bool socket_resolve(const std::string& host, std::uint32_t& address) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
    address = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(found);
    return true;
}

bool socket_set_blocking(SocketHandle s, bool blocking) {
    const int flags = ::fcntl(fd(s), F_GETFL, 0);
    if (flags < 0) return false;
    return ::fcntl(fd(s), F_SETFL, blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) == 0;
}

void socket_set_no_delay(SocketHandle s) {
    const int yes = 1;
    ::setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// On a non-blocking socket would_block means the connect goes on: wait with socket_wait_writable,
// then ask socket_pending_error how it ended.
SocketError socket_connect(SocketHandle s, std::uint32_t address, std::uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    if (::connect(fd(s), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return SocketError::none;
    return classify(errno);
}

int socket_wait_writable(SocketHandle s, std::int32_t ms) { return wait_for(s, POLLOUT, ms); }
int socket_wait_readable(SocketHandle s, std::int32_t ms) { return wait_for(s, POLLIN, ms); }

// Reading SO_ERROR also clears it, so a second call no longer sees the same error.
SocketError socket_pending_error(SocketHandle s) {
    int e = 0;
    socklen_t len = sizeof e;
    if (::getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &e, &len) != 0) return SocketError::other;
    return e == 0 ? SocketError::none : classify(e);
}

namespace {

// MSG_NOSIGNAL turns a write to a closed connection into EPIPE instead of a SIGPIPE that would end
// the process. The count returned may be less than `count`, and `error` is set only when the
// result is -1.
int send_with(SocketHandle s, const std::uint8_t* bytes, int count, int flags, SocketError& error) {
    ssize_t n;
    do {
        n = ::send(fd(s), bytes, static_cast<std::size_t>(count), MSG_NOSIGNAL | flags);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = classify(errno);
        return -1;
    }
    return static_cast<int>(n);
}

}  // namespace

int socket_send(SocketHandle s, const std::uint8_t* bytes, int count, SocketError& error) {
    return send_with(s, bytes, count, 0, error);
}

int socket_send_now(SocketHandle s, const std::uint8_t* bytes, int count, SocketError& error) {
    return send_with(s, bytes, count, MSG_DONTWAIT, error);
}

// A result of 0 for a non-empty buffer means that the peer has ended its sending side; it is not
// an error and leaves `error` untouched.
int socket_recv(SocketHandle s, std::uint8_t* buffer, int size, SocketError& error) {
    ssize_t n;
    do {
        n = ::recv(fd(s), buffer, static_cast<std::size_t>(size), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        error = classify(errno);
        return -1;
    }
    return static_cast<int>(n);
}

namespace {

// One receive into up to two buffers with `flags`; a receive that a signal
// ended before a byte came is made again only where it does not wait.
int receive_two(SocketHandle s, std::uint8_t* first, int first_size, std::uint8_t* second, int second_size, int flags,
                SocketError& error) {
    iovec parts[2] = {{first, static_cast<std::size_t>(first_size)},
                      {second, static_cast<std::size_t>(second != nullptr ? second_size : 0)}};
    msghdr m{};
    m.msg_iov = parts;
    // An absent or empty second buffer is left out, so the same call serves one buffer or two. The
    // first is filled before the second gets a byte.
    m.msg_iovlen = second != nullptr && second_size > 0 ? 2 : 1;
    ssize_t n;
    do {
        n = ::recvmsg(fd(s), &m, flags);
    } while (n < 0 && errno == EINTR && (flags & MSG_DONTWAIT) != 0);
    if (n < 0) {
        // A waiting receive that a signal ended counts as one that found
        // nothing: its caller looks at its own deadline and waits again.
        error = errno == EINTR ? SocketError::would_block : classify(errno);
        return -1;
    }
    return static_cast<int>(n);
}

}  // namespace

int socket_recv_two(SocketHandle s, std::uint8_t* first, int first_size, std::uint8_t* second, int second_size,
                    SocketError& error) {
    return receive_two(s, first, first_size, second, second_size, MSG_DONTWAIT, error);
}

// The count of bytes waiting in the receive queue, or -1 when it cannot be read; nothing is taken
// out.
int socket_unread(SocketHandle s) {
    int n = 0;
    return ::ioctl(fd(s), FIONREAD, &n) == 0 ? n : -1;
}

void socket_shutdown(SocketHandle s) { ::shutdown(fd(s), SHUT_RDWR); }
void socket_close(SocketHandle s) { ::close(fd(s)); }

// With `port` 0 the system picks a free port, and getsockname reads it back into `port`. On
// failure the socket is closed and `port` keeps its value.
SocketHandle socket_listen(std::uint32_t address, std::uint16_t& port, int backlog) {
    const SocketHandle s = socket_open();
    if (s == invalid_socket) return s;
    const int yes = 1;
    ::setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = address;
    at.sin_port = htons(port);
    socklen_t len = sizeof at;
    if (::bind(fd(s), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd(s), backlog) != 0 ||
        ::getsockname(fd(s), reinterpret_cast<sockaddr*>(&at), &len) != 0) {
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
    int s;
    do {
        s = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
    } while (s < 0 && errno == EINTR);
    if (s < 0) return invalid_socket;
    socket_set_no_delay(static_cast<SocketHandle>(s));
    return static_cast<SocketHandle>(s);
}

// Linger on with a time of 0 makes close drop unsent data and send a reset instead of the normal
// end of the connection.
void socket_close_with_reset(SocketHandle s) {
    const linger l{1, 0};
    ::setsockopt(fd(s), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd(s));
}

bool SocketWaiter::open(SocketHandle s) {
    // Lets go of the pipes of an earlier open and forgets its receive timeout, so the first timed
    // receive on the new socket sets its own.
    close();
    // receive() waits in the receive itself, bounded by the socket's receive
    // timeout; every other call on the socket asks not to wait.
    if (!socket_set_blocking(s, true)) return false;
    int wake_ends[2];
    int nudge_ends[2];
    // Both pipes must be non-blocking: drain reads until nothing is left and would hang otherwise,
    // and a write to a full pipe must fail at once. Losing that byte does no harm, since a full
    // pipe already ends the wait.
    if (::pipe2(wake_ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    if (::pipe2(nudge_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(wake_ends[0]);
        ::close(wake_ends[1]);
        return false;
    }
    socket_ = s;
    input_ = wake_ends[0];
    waker_ = wake_ends[1];
    nudge_in_ = nudge_ends[0];
    nudge_out_ = nudge_ends[1];
    return true;
}

namespace {

void write_byte(std::intptr_t end) {
    const char byte = 1;
    // A waiter that is not open has -1 here, so wake and nudge then do nothing.
    if (end < 0) return;
    ssize_t n;
    do {
        n = ::write(static_cast<int>(end), &byte, 1);
    } while (n < 0 && errno == EINTR);
}

// Empties a nudge pipe: each nudge ends one wait.
void drain(std::intptr_t end) {
    char bytes[64];
    while (::read(static_cast<int>(end), bytes, sizeof bytes) > 0) {
    }
}

}  // namespace

// Gives 1 when a receive should be tried and 0 when a wake or a nudge ended the wait.
int SocketWaiter::wait() {
    pollfd p[3] = {
        {fd(socket_), POLLIN, 0}, {static_cast<int>(input_), POLLIN, 0}, {static_cast<int>(nudge_in_), POLLIN, 0}};
    for (;;) {
        const int r = ::poll(p, 3, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return 1;  // let the receive find out what is wrong
        // Looked at before the data, so a wake is noticed even while the peer keeps sending.
        // Unlike the nudge pipe, this one is not drained.
        if (p[1].revents != 0) return 0;
        if (p[2].revents != 0) {
            // Nudges that piled up before this point are taken together and end just this one
            // wait.
            drain(nudge_in_);
            return 0;
        }
        if (p[0].revents != 0) return 1;
    }
}

// One receive waits at most the largest power of two of milliseconds that
// the wait allows, up to this: the socket's timeout then stays the same for
// every read of an exchange (whose waits all lie between the same two
// powers) and is set again only as a wait nears its end.
constexpr std::int32_t longest_receive_wait_ms = 32768;

// May come back with would_block before `ms` is over, since the timeout is rounded down; the
// caller goes by its own deadline and calls again with what is left.
int SocketWaiter::receive(std::uint8_t* first, int first_size, std::uint8_t* second, int second_size, std::int32_t ms,
                          SocketError& error) {
    if (ms <= 0) return receive_two(socket_, first, first_size, second, second_size, MSG_DONTWAIT, error);
    // Doubles up to the largest power of two within `ms`: 5000 gives 4096, as 2048 is still at
    // most 2500 but 4096 is not. Then 4500 gives 4096 as well and needs no system call, while 3
    // gives 2.
    std::int32_t timeout = 1;
    while (timeout <= ms / 2 && timeout < longest_receive_wait_ms) timeout *= 2;
    if (timeout != receive_timeout_ms_) {
        const timeval t{timeout / 1000, (timeout % 1000) * 1000};
        if (::setsockopt(fd(socket_), SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t) != 0) {
            error = classify(errno);
            return -1;
        }
        // Noted only once the system has taken it, so a failed setting is tried again. The value
        // holds only while nothing else changes this socket's receive timeout.
        receive_timeout_ms_ = timeout;
    }
    return receive_two(socket_, first, first_size, second, second_size, 0, error);
}

// The byte stays in the pipe, so that every later wait ends at once too.
int SocketWaiter::unread() { return socket_unread(socket_); }

void SocketWaiter::wake() { write_byte(waker_); }

void SocketWaiter::nudge() { write_byte(nudge_out_); }

// Closes the pipes but not the socket, which stays its owner's. Setting each end to -1 makes a
// second close harmless.
void SocketWaiter::close() {
    for (std::intptr_t* end : {&input_, &waker_, &nudge_in_, &nudge_out_}) {
        if (*end >= 0) ::close(static_cast<int>(*end));
        *end = -1;
    }
    socket_ = invalid_socket;
    receive_timeout_ms_ = 0;
}

bool socket_layer_start() { return true; }

}  // namespace probelink
