// The termios side of the POSIX serial port, apart so that the mapping of the
// line settings can be tested without a device. The mapping is written down
// in platform/serial_port.h.
#pragma once

#include <termios.h>

#include <cstdint>

#include "platform/serial_port.h"

namespace probelink {

// Raw mode that leaves the line settings (rate, size, parity, stop bits,
// flow control) alone.
void make_raw(termios& t);

// Changes `t` into the line settings. False, with `t` unchanged, when termios
// cannot have them (rate 0, data bits other than 5 to 8). `other_rate` tells
// that the rate is no standard one: `t` then keeps its rate, and the rate is
// set afterwards with set_other_rate.
bool change_termios(termios& t, std::uint32_t baud, Parity parity, std::uint32_t data_bits, StopBits stop_bits,
                    FlowControl flow, bool& other_rate);

// The Bnnn constant of a standard rate, or B0 when `baud` is none.
speed_t standard_rate(std::uint32_t baud);

// The Linux arbitrary-rate interface (termios2 with BOTHER), in a unit of its
// own since its header cannot meet <termios.h>.
bool set_other_rate(int fd, std::uint32_t baud);
// The device's output rate in baud, 0 when it cannot be read.
std::uint32_t device_rate(int fd);

}  // namespace probelink
