// The link operations (state/link_contract.h), dispatched on the kind of the
// current link.
#pragma once

#include <cstdint>

#include "state/connect_target.h"
#include "state/link_contract.h"
#include "state/link_state.h"

namespace probelink {

// The branches that each link unit provides.
extern const LinkOps tcp_link_ops;
extern const LinkOps serial_link_ops;
extern const LinkOps usb_link_ops;

// The branch in use for a kind: the link unit's own, unless a test has put a
// fake in its place.
const LinkOps& link_ops(LinkKind kind);

std::int32_t link_connect(LinkKind kind, const ConnectTarget& target, LinkHandle& handle);
std::int32_t link_send(LinkKind kind, const std::uint8_t* bytes, std::uint32_t length, std::int32_t reply_length);
std::int32_t link_receive(LinkKind kind, std::int32_t size, std::uint8_t* buffer, LinkHandle handle);
void link_close(LinkKind kind);

// The failure code that a connect of this kind reports.
std::int32_t connect_failure_code(LinkKind kind);

// For tests: replaces the branch of a kind (null puts the link unit's own back).
void replace_link_ops_for_tests(LinkKind kind, const LinkOps* ops);

}  // namespace probelink
