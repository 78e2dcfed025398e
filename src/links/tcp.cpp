// TCP link. Not built yet: every connect fails as a TCP connect does.
#include "diagnostics/settings.h"
#include "links/link.h"
#include "probelink/probelink.h"

namespace probelink {
namespace {

std::int32_t tcp_connect(const ConnectTarget&, LinkHandle& handle) {
    read_comm_timeout();
    handle = no_handle;
    return PROBELINK_TCP_CONNECT_FAILED;
}

// A link that is down refuses at once; with no socket nothing is sent and the
// reply wait then fails.
std::int32_t tcp_send(const std::uint8_t*, std::uint32_t, std::int32_t) {
    return link_state().link_up == 0 ? PROBELINK_NO_REPLY : 0;
}

std::int32_t tcp_receive(std::int32_t, std::uint8_t*, LinkHandle) { return -1; }

void tcp_close() {}

}  // namespace

const LinkOps tcp_link_ops{tcp_connect, tcp_send, tcp_receive, tcp_close, nullptr};

}  // namespace probelink
