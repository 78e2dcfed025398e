// The text of a connect packet: which link, and where.
#pragma once

#include <cstdint>
#include <string>

#include "entry/link_state.h"

namespace probelink {

struct ConnectTarget {
    LinkKind kind = LinkKind::tcp;
    std::string host;          // tcp: from the third character on
    std::string port_name;     // serial: "COM" and the port character
    std::uint32_t baud = 0;    // serial: from the sixth character on, strtoul base 0
    bool usb_variant = false;  // usb: the text goes on with exactly "=QIRA"
};

// Parses the NUL-terminated text that a connect packet carries from byte 1.
// Never reads past the NUL.
ConnectTarget parse_connect_text(const char* text);

}  // namespace probelink
