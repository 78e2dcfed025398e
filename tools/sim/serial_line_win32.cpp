#include "serial_line.h"

namespace probelink::sim {

int serial_line_open(const std::string&, std::string&, int& keep, std::string& error) {
    keep = -1;
    error = "the virtual probe serves a serial line only on systems with pseudo-terminals";
    return -1;
}
int serial_line_wait(int, int) { return -1; }
int serial_line_read(int, std::uint8_t*, int) { return -1; }
int serial_line_write(int, const std::uint8_t*, int) { return -1; }
void serial_line_close(int) {}

}  // namespace probelink::sim
