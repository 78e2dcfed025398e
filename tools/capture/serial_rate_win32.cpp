/*
 * Sets a serial device's line rate through its DCB, reading the current settings first so that the
 * others are kept.
 */
#include <windows.h>

#include "serial_rate.h"

namespace probelink::capture {

bool serial_line_set_rate(int fd, std::uint32_t baud, std::string& error) {
    const HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd));
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (baud == 0 || !GetCommState(h, &dcb)) {
        error = "the device's settings cannot be read";
        return false;
    }
    // The number goes in as it is, without a table: the driver decides whether it takes it.
    dcb.BaudRate = baud;
    if (!SetCommState(h, &dcb)) {
        error = "the device refuses " + std::to_string(baud) + " baud (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    return true;
}

}  // namespace probelink::capture
