// Serial link. Not built yet: every connect fails as a serial connect does.
#include "diagnostics/settings.h"
#include "links/link.h"
#include "probelink/probelink.h"

namespace probelink {
namespace {

std::int32_t serial_connect(const ConnectTarget&, LinkHandle& handle) {
    read_comm_timeout();
    handle = no_handle;
    return PROBELINK_FAILED;
}

// Without a port object nothing is written.
std::int32_t serial_send(const std::uint8_t*, std::uint32_t, std::int32_t) { return PROBELINK_NO_PORT; }

std::int32_t serial_receive(std::int32_t, std::uint8_t*, LinkHandle) { return -1; }

void serial_close() {}

}  // namespace

const LinkOps serial_link_ops{serial_connect, serial_send, serial_receive, serial_close, nullptr};

}  // namespace probelink
