// The wait on several sockets, for the tools.
#include <poll.h>

#include <cerrno>

#include "platform/socket.h"

namespace probelink {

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
    for (int i = 0; i < count; ++i) watches[i].ready = p[i].revents != 0;
    return r;
}

}  // namespace probelink
