// Sets the line rate of a serial device that the virtual probe's serial line
// opened (raw, 8 data bits, no parity, one stop bit, no flow control).
#pragma once

#include <cstdint>
#include <string>

namespace probelink::capture {

// False, with a reason, when the device refuses the rate or the rate is not
// one the system names.
bool serial_line_set_rate(int fd, std::uint32_t baud, std::string& error);

}  // namespace probelink::capture
