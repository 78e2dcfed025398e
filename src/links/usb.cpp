// USB link. Not built yet: every connect fails as a USB connect does, and no
// request is ever taken.
#include "links/usb.h"

#include "links/link.h"
#include "probelink/probelink.h"

namespace probelink {
namespace {

std::int32_t usb_connect(const ConnectTarget&, LinkHandle& handle) {
    handle = no_handle;
    return PROBELINK_FAILED;
}

std::int32_t usb_send(const std::uint8_t*, std::uint32_t, std::int32_t) { return PROBELINK_FAILED; }

std::int32_t usb_receive(std::int32_t, std::uint8_t*, LinkHandle) { return -1; }

void usb_close() {}

bool usb_request_step(ReceiveControl&, std::int32_t&) { return false; }

}  // namespace

const LinkOps usb_link_ops{usb_connect, usb_send, usb_receive, usb_close, usb_request_step};

void usb_unload() {}
void usb_close_events() {}

}  // namespace probelink
