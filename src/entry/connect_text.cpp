#include "entry/connect_text.h"

#include <cstring>

#include "common/number_text.h"

namespace probelink {

ConnectTarget parse_connect_text(const char* text) {
    ConnectTarget target;
    const std::size_t length = std::strlen(text);
    if (std::strncmp(text, "COM", 3) == 0) {
        target.kind = LinkKind::serial;
        // The port character may be the NUL itself: the name is then "COM" and
        // the serial link finds no such port.
        target.port_name.assign(text, length >= 4 ? 4 : 3);
        target.baud = length > 5 ? parse_ulong32(text + 5, 0) : 0;
    } else if (std::strncmp(text, "USB", 3) == 0) {
        target.kind = LinkKind::usb;
        target.usb_variant = std::strncmp(text + 3, "=QIRA", 5) == 0;
    } else {
        target.kind = LinkKind::tcp;
        if (length > 2) target.host.assign(text + 2);
    }
    return target;
}

}  // namespace probelink
