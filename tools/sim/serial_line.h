// The serial side of the virtual probe: a pseudo-terminal pair or a device,
// in raw mode. On Windows a COM port given by name ("\\.\COM6"), since
// there are no pseudo-terminals there.
#pragma once

#include <atomic>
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
// Writes up to `count` bytes: the count written, or -1 for an error.
// Without `stop` it waits for room as long as the line holds the bytes
// back. With `stop`, it waits in short slices while `stop` is clear, and
// once it is set gives the write up (a Windows write in flight is
// cancelled): then the count written before, which may be 0.
int serial_line_write(int fd, const std::uint8_t* bytes, int count, const std::atomic<bool>* stop = nullptr);
void serial_line_close(int fd);

// What the library is to open to reach a line that serial_line_open opened
// at `path` and named `name`: the pair's far end when it made the pair
// itself ("PROBELINK_COM1=NAME and the connect text \"COM1,BAUD\""),
// otherwise a reminder that the library needs the other end of the line,
// since `name` is the tool's own end.
std::string serial_line_for_library(const std::string& path, const std::string& name, std::uint32_t baud);

}  // namespace probelink::sim
