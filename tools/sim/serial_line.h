// The serial side of the virtual probe: a pseudo-terminal pair or a device,
// in raw mode. On Windows a COM port given by name ("\\.\COM6"), since
// there are no pseudo-terminals there.
#pragma once

#include <cstdint>
#include <string>

namespace probelink::sim {

// Opens the device at `path`, or with an empty path a new pseudo-terminal
// pair (its far end's name in `name`, the far end itself kept open in
// `keep`). -1 with a reason in `error` on failure.
int serial_line_open(const std::string& path, std::string& name, int& keep, std::string& error);
// Waits at most `ms` for input: 1 readable, 0 not, -1 error.
int serial_line_wait(int fd, int ms);
int serial_line_read(int fd, std::uint8_t* buffer, int size);
int serial_line_write(int fd, const std::uint8_t* bytes, int count);
void serial_line_close(int fd);

}  // namespace probelink::sim
