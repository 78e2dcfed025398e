// Where a connect goes, as the text of a connect packet names it: the
// entry point parses it, and the link of its kind opens it.
#pragma once

#include <cstdint>
#include <string>

#include "state/link_state.h"

namespace probelink {

struct ConnectTarget {
    LinkKind kind = LinkKind::tcp;
    std::string host;              // tcp: from the third character on
    std::string port_name;         // serial: "COM" and the port character, or "COM" and a run of digits
    std::int32_t port_number = 0;  // serial: the port character's code minus '0', or the run in decimal
    std::uint32_t baud = 0;        // serial: after the separator, strtoul base 0
    bool usb_variant = false;      // usb: the text goes on with exactly "=QIRA"
};

}  // namespace probelink
