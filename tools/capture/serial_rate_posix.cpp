/*
 * Sets a serial device's line rate through termios. The number is looked up in a fixed table of
 * system constants, and the settings are read, changed and written back.
 */
#include <termios.h>

#include <cerrno>
#include <cstring>

#include "serial_rate.h"

namespace probelink::capture {
namespace {

struct Rate {
    std::uint32_t baud;
    speed_t speed;
};
// A rate needs a row here to be accepted, since termios takes speed_t constants, which need not
// equal the number.
constexpr Rate rates[] = {{1200, B1200},       {2400, B2400},       {4800, B4800},      {9600, B9600},
                          {19200, B19200},     {38400, B38400},     {57600, B57600},    {115200, B115200},
                          {230400, B230400},   {460800, B460800},   {500000, B500000},  {921600, B921600},
                          {1000000, B1000000}, {2000000, B2000000}, {3000000, B3000000}};

}  // namespace

bool serial_line_set_rate(int fd, std::uint32_t baud, std::string& error) {
    for (const Rate& r : rates) {
        if (r.baud != baud) continue;
        termios t{};
        // Reading the settings first keeps everything but the speed as it was. The chain stops at
        // the first failure, so errno belongs to that call.
        if (tcgetattr(fd, &t) != 0 || cfsetspeed(&t, r.speed) != 0 || tcsetattr(fd, TCSANOW, &t) != 0) {
            error = "the device refuses " + std::to_string(baud) + " baud: " + std::strerror(errno);
            return false;
        }
        return true;
    }
    // Reached only when no row matches, for instance 250000; the device has not been touched.
    error = std::to_string(baud) + " baud is not a standard rate";
    return false;
}

}  // namespace probelink::capture
