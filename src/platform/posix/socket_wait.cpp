// The wait on several sockets, and the peer of a socket, for the tools.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "platform/socket.h"

namespace probelink {
namespace {
int fd(SocketHandle s) { return static_cast<int>(s); }
}  // namespace

// Gives the number of ready sockets, 0 when `ms` passed, or -1 when poll failed or `count` is
// outside 0 to 64. The result for each socket is in its `ready`, cleared before the wait so that
// nothing stale remains after a failed poll.
int socket_wait_any(SocketWatch* watches, int count, std::int32_t ms) {
    constexpr int most = 64;
    if (count < 0 || count > most) return -1;
    pollfd p[most];
    for (int i = 0; i < count; ++i) {
        const SocketWatch::For what = watches[i].what;
        // A failure watch asks for nothing: POLLERR and POLLHUP are always told.
        const short events = what == SocketWatch::For::input ? POLLIN : what == SocketWatch::For::room ? POLLOUT : 0;
        p[i] = {static_cast<int>(watches[i].socket), events, 0};
        watches[i].ready = false;
    }
    int r;
    do {
        r = ::poll(p, static_cast<nfds_t>(count), ms);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    // Any event counts, so an input or room watch also becomes ready on an error or hang-up.
    for (int i = 0; i < count; ++i) watches[i].ready = p[i].revents != 0;
    return r;
}

// False for an unconnected socket or a peer that is not IPv4, with both outputs unchanged.
bool socket_peer(SocketHandle s, std::uint32_t& address, std::uint16_t& port) {
    sockaddr_in at{};
    socklen_t len = sizeof at;
    if (::getpeername(fd(s), reinterpret_cast<sockaddr*>(&at), &len) != 0 || at.sin_family != AF_INET) return false;
    address = at.sin_addr.s_addr;
    port = ntohs(at.sin_port);
    return true;
}

// Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. A value of 0
// means no time limit.
void socket_set_timeouts(SocketHandle s, std::int32_t receive_ms, std::int32_t send_ms) {
    const timeval receive{receive_ms / 1000, (receive_ms % 1000) * 1000};
    const timeval send{send_ms / 1000, (send_ms % 1000) * 1000};
    ::setsockopt(fd(s), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
    ::setsockopt(fd(s), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
}

// Reads errno, so ask directly after the failed call, before another call can change it.
bool socket_timed_out() { return errno == EAGAIN || errno == EWOULDBLOCK; }

}  // namespace probelink
