// IPv4 stream sockets: the calls the TCP link needs, and the few more that a
// probe peer needs to listen, the same on every system. Errors are sorted into
// one classification, taken right after the failed call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace probelink {

using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle invalid_socket = ~SocketHandle{0};

enum class SocketError {
    none,
    would_block,  // a non-blocking call that has to wait (a connect in progress)
    reset,        // the peer or the network reset the connection
    aborted,      // the connection was aborted on this side
    other,
};

// A new IPv4 stream socket, or invalid_socket.
SocketHandle socket_open();

// The first IPv4 address of a host name or dotted address, in network byte
// order; false when it does not resolve.
bool socket_resolve(const std::string& host, std::uint32_t& address);

bool socket_set_blocking(SocketHandle s, bool blocking);

// Sends small writes at once instead of holding them back for an
// acknowledgement (no Nagle delay).
void socket_set_no_delay(SocketHandle s);

// Starts a connect: none when connected at once, would_block when it goes on
// in the background, or the error.
SocketError socket_connect(SocketHandle s, std::uint32_t address, std::uint16_t port);

// Waits at most `ms` for the socket to become writable: 1 writable, 0 not
// within the limit, -1 error.
int socket_wait_writable(SocketHandle s, std::int32_t ms);

// The error that a finished connect attempt left on the socket.
SocketError socket_pending_error(SocketHandle s);

// Sends without raising a signal: the count sent, or -1 with `error` set.
int socket_send(SocketHandle s, const std::uint8_t* bytes, int count, SocketError& error);
// As socket_send, but never waits, also on a socket that a SocketWaiter
// watches: what the socket cannot take at once gives would_block.
int socket_send_now(SocketHandle s, const std::uint8_t* bytes, int count, SocketError& error);

// The count received, 0 after the peer's orderly close (or a shutdown of this
// side), -1 with `error` set.
int socket_recv(SocketHandle s, std::uint8_t* buffer, int size, SocketError& error);

// As socket_recv, into `first` and, once that is full, into `second` (none
// when null): the total received. Never waits: with nothing there it gives
// would_block, also on a socket that a SocketWaiter watches.
int socket_recv_two(SocketHandle s, std::uint8_t* first, int first_size, std::uint8_t* second, int second_size,
                    SocketError& error);

// How many received bytes wait to be read; -1 when the socket cannot tell.
int socket_unread(SocketHandle s);

// Shuts both directions. On Linux this also wakes a receive blocked in
// another thread; on Windows it does not, which is why the receive thread
// waits through a SocketWaiter.
void socket_shutdown(SocketHandle s);
void socket_close(SocketHandle s);

// Waits for input on one socket or for a wake from another thread, so that a
// thread waiting for a peer that never sends or closes can be ended at once.
// On POSIX it polls the socket and two pipes; on Windows it waits on an event
// that the socket signals (which leaves the socket non-blocking) and on a
// wake event and a nudge event.
//
// A thread that reads while the waiting thread stands aside waits in
// receive(). On POSIX that is the receive itself, so the waiter makes the
// socket blocking and keeps a receive timeout on it: every other call on the
// socket must be one that never waits (socket_send_now, socket_recv_two,
// socket_unread). On Windows it is an overlapped receive of its own, waited
// for within the limit.
class SocketWaiter {
public:
    SocketWaiter() = default;
    ~SocketWaiter() { close(); }
    SocketWaiter(const SocketWaiter&) = delete;
    SocketWaiter& operator=(const SocketWaiter&) = delete;

    // False when the system could not make what the wait needs.
    bool open(SocketHandle s);
    // Blocks without limit: 1 when the socket has input, or has been closed
    // or has failed (a receive then tells which); 0 when woken or nudged.
    // Spurious returns of 1 are possible: a receive then finds nothing.
    int wait();
    // The thread that reads while the waiting thread stands aside: receives
    // into `first` and `second` as socket_recv_two, waiting at most `ms` for
    // the first byte (none: takes what is there). -1 with would_block when
    // nothing came within `ms`.
    int receive(std::uint8_t* first, int first_size, std::uint8_t* second, int second_size, std::int32_t ms,
                SocketError& error);
    // The thread that reads: how many received bytes wait to be read, as
    // socket_unread. On Windows, 0 without asking where this waiter's last
    // receive left the socket empty less than a millisecond ago and no wait
    // has been made since.
    int unread();
    // From any thread: ends a wait in progress, and every later one, with 0.
    void wake();
    // From any thread: ends a wait in progress with 0, or the next one.
    void nudge();
    void close();

private:
    SocketHandle socket_ = invalid_socket;
    std::intptr_t input_ = -1;             // POSIX: the wake pipe's read end; Windows: the socket's event
    std::intptr_t waker_ = -1;             // POSIX: the wake pipe's write end; Windows: the wake event
    std::intptr_t nudge_in_ = -1;          // POSIX: the nudge pipe's read end; Windows: the nudge event
    std::intptr_t nudge_out_ = -1;         // POSIX: the nudge pipe's write end
    std::int32_t receive_timeout_ms_ = 0;  // POSIX: the socket's receive timeout now (0: none)
    std::int64_t drained_at_ = 0;          // Windows: when a receive last left the socket empty (0: not so)
    std::intptr_t receive_event_ = -1;     // Windows: the event of receive()'s overlapped receive
};

// For peers: listens on `address` (network order) at `port` (0: any free
// one); the port it got is written back. invalid_socket on failure.
SocketHandle socket_listen(std::uint32_t address, std::uint16_t& port, int backlog = 4);
// The same at a host name or dotted address, with the socket layer started.
SocketHandle socket_listen_at(const std::string& host, std::uint16_t& port);
SocketHandle socket_accept(SocketHandle listener);
// The address (network order) and port of the peer of a connected socket;
// false when the system cannot tell.
bool socket_peer(SocketHandle s, std::uint32_t& address, std::uint16_t& port);
// For the tools: a receive on the blocking socket `s` gives up after
// `receive_ms`, a send after `send_ms` (0: never); either then gives -1, and
// socket_timed_out() says that its time ran out.
void socket_set_timeouts(SocketHandle s, std::int32_t receive_ms, std::int32_t send_ms);
// Right after a receive or send that gave -1: whether it was its time limit.
bool socket_timed_out();
// Closes with a reset instead of an orderly close.
void socket_close_with_reset(SocketHandle s);
// Waits at most `ms` for input: 1 readable, 0 not, -1 error.
int socket_wait_readable(SocketHandle s, std::int32_t ms);

// One socket of a wait on several, watched for input, for room to send, or
// only for a failure (a reset, a hang-up). `ready` is set when it has what is
// watched for; a socket that has been closed or has failed counts as ready
// for anything (the receive, the send or socket_pending_error then tells).
struct SocketWatch {
    enum class For { input, room, failure };
    SocketHandle socket = invalid_socket;
    For what = For::input;
    bool ready = false;
};
// Waits at most `ms` for any of `count` watches (at most 64): how many are
// ready, 0 none within the limit, -1 error. For the tools: the library does
// not use it (on Windows it is in a file of its own, so that the DLL does
// not import what it needs).
int socket_wait_any(SocketWatch* watches, int count, std::int32_t ms);

// The socket layer of the process is ready to use. The library never calls
// this itself (on Windows the front-end starts WinSock); programs and tests do.
bool socket_layer_start();

}  // namespace probelink
