/*
 * Routes each link call through a table of functions chosen by kind, looked up afresh per call, so
 * that a replacement takes effect from the next one.
 */
#include "links/link.h"

#include <atomic>

#include "probelink/probelink.h"

namespace probelink {
namespace {

// Read by the receive thread as well, hence atomic.
std::atomic<const LinkOps*> replaced[3];

const LinkOps& own_ops(LinkKind kind) {
    switch (kind) {
        case LinkKind::serial:
            return serial_link_ops;
        case LinkKind::usb:
            return usb_link_ops;
        case LinkKind::tcp:
            break;
    }
    return tcp_link_ops;
}

std::size_t slot(LinkKind kind) {
    // A kind outside the three shares slot 0, so the index never leaves the array.
    const auto k = static_cast<std::size_t>(kind);
    return k < 3 ? k : 0;
}

}  // namespace

const LinkOps& link_ops(LinkKind kind) {
    // Pairs with the release store below: a thread that sees the new pointer also sees the table
    // contents written before it.
    const LinkOps* ops = replaced[slot(kind)].load(std::memory_order_acquire);
    return ops != nullptr ? *ops : own_ops(kind);
}

std::int32_t link_connect(LinkKind kind, const ConnectTarget& target, LinkHandle& handle) {
    return link_ops(kind).connect(target, handle);
}

std::int32_t link_send(LinkKind kind, const std::uint8_t* bytes, std::uint32_t length, std::int32_t reply_length) {
    return link_ops(kind).send(bytes, length, reply_length);
}

std::int32_t link_receive(LinkKind kind, std::int32_t size, std::uint8_t* buffer, LinkHandle handle) {
    return link_ops(kind).receive(size, buffer, handle);
}

void link_close(LinkKind kind) { link_ops(kind).close(); }

std::int32_t connect_failure_code(LinkKind kind) {
    return kind == LinkKind::tcp ? PROBELINK_TCP_CONNECT_FAILED : PROBELINK_FAILED;
}

void replace_link_ops_for_tests(LinkKind kind, const LinkOps* ops) {
    // Only the pointer is stored, so the table must outlive every call made through it.
    replaced[slot(kind)].store(ops, std::memory_order_release);
}

}  // namespace probelink
