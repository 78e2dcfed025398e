// What the front-end asks the system itself: the devices behind COM port
// numbers, why a connect failed, the serial ports present, and Ctrl-C. One
// source for POSIX, one for Windows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probelink::cli {

// The device that the library opens for COM<number>: natively the
// PROBELINK_COM<number> path or /dev/ttyS(number-1); on Windows \\.\COM<number>.
std::string com_device(int number);

// Maps COM<number> to `path` for this run (natively through PROBELINK_COMn,
// which the library reads at its connect). False, with `why`, where that
// cannot be done (Windows names its own ports), and for a path that is no
// terminal: a regular file, a folder, or a device that opens but has no line
// settings (/dev/null). A device that does not open now (missing, busy, no
// permission) is left to the connect, which finds the reason.
bool map_com_device(int number, const std::string& path, std::string& why);

// Renames `from` to `to`, replacing `to` when it exists, in one step.
bool replace_file(const std::string& from, const std::string& to, std::string& why);

// Why a TCP connect to host:port failed, found by resolving the name and
// trying a connect of its own that waits at most `wait_ms`.
std::string tcp_failure_reason(const std::string& host, int port, int wait_ms);

// Why the serial device of COM<number> could not be opened: missing, not a
// serial device, busy (held exclusively, or open elsewhere on Windows), no
// permission, or the system's own text.
std::string serial_failure_reason(int number);

// A serial port present on this machine, and the connect text for it.
struct PortEntry {
    std::string device;   // the path, or COMn on Windows
    std::string about;    // what else is known (a by-id name, where it comes from)
    std::string connect;  // how to reach it from this program
};
std::vector<PortEntry> list_serial_ports();

// Ctrl-C (SIGINT, or the console's Ctrl-C and Ctrl-Break on Windows), handled
// on a thread of its own. The first one asks the run to end: between calls
// the run sees interrupted() and ends at its next step; during a call (which
// cannot be cut short) `during_call` runs and the process exits with 130,
// the system closing the link (the probe sees its end). A second one exits at
// once, also while the first is held up. Call before any other thread starts.
void interrupt_install(void (*during_call)());
bool interrupted();
// Brackets a call into the library; begin gives false once interrupted.
bool interrupt_call_begin();
void interrupt_call_end();
// The system's part: starts delivering Ctrl-C to interrupt_arrived, which
// says that one has come.
void interrupt_watch();
void interrupt_arrived();

}  // namespace probelink::cli
