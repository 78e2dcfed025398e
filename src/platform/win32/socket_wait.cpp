// The wait on several sockets, and the peer of a socket, for the tools. In a file of its own: the
// library does not call it, so the DLL does not import WSAPoll.
#include <winsock2.h>

#include "platform/socket.h"

namespace probelink {
namespace {
SOCKET sock(SocketHandle s) { return static_cast<SOCKET>(s); }
}  // namespace

int socket_wait_any(SocketWatch* watches, int count, std::int32_t ms) {
    constexpr int most = 64;
    if (count < 0 || count > most) return -1;
    if (count == 0) {  // WSAPoll refuses an empty set: with nothing to watch it is a sleep
        ::Sleep(static_cast<DWORD>(ms < 0 ? 0 : ms));
        return 0;
    }
    WSAPOLLFD p[most];
    for (int i = 0; i < count; ++i) {
        const SocketWatch::For what = watches[i].what;
        // A failure watch asks for nothing: a reset or a hang-up is always told.
        const SHORT events = what == SocketWatch::For::input  ? POLLRDNORM
                             : what == SocketWatch::For::room ? POLLWRNORM
                                                              : 0;
        p[i] = {static_cast<SOCKET>(watches[i].socket), events, 0};
        watches[i].ready = false;
    }
    const int r = ::WSAPoll(p, static_cast<ULONG>(count), ms);
    if (r == SOCKET_ERROR) return -1;
    for (int i = 0; i < count; ++i) watches[i].ready = p[i].revents != 0;
    return r;
}

bool socket_peer(SocketHandle s, std::uint32_t& address, std::uint16_t& port) {
    sockaddr_in at{};
    int len = sizeof at;
    if (::getpeername(sock(s), reinterpret_cast<sockaddr*>(&at), &len) != 0 || at.sin_family != AF_INET) return false;
    address = at.sin_addr.s_addr;
    port = ntohs(at.sin_port);
    return true;
}

void socket_set_timeouts(SocketHandle s, std::int32_t receive_ms, std::int32_t send_ms) {
    const DWORD receive = static_cast<DWORD>(receive_ms);
    const DWORD send = static_cast<DWORD>(send_ms);
    ::setsockopt(sock(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receive), sizeof receive);
    ::setsockopt(sock(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&send), sizeof send);
}

bool socket_timed_out() { return ::WSAGetLastError() == WSAETIMEDOUT; }

}  // namespace probelink
