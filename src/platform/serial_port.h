// SerialPort: one COM port, opened for input and output at once, with a stop
// through which a read waiting on the receive thread is ended from another
// thread. Windows: the COM device with overlapped I/O and an auto-reset stop
// event. POSIX: the terminal device that COMn names, non-blocking, with poll
// on the device and on a stop pipe. The line settings, the read limits and
// the results are the same on both.
//
// Device names. Windows: "\\.\COM%d" with the port number. POSIX: the path in
// the environment variable PROBELINK_COMn when it is set and not empty (n the
// port number in decimal, as "PROBELINK_COM5"), otherwise /dev/ttyS(n-1). It
// must name a character device; a file or a pipe does not open.
//
// Line settings on POSIX, as close to the Windows ones as termios comes:
// - The port is opened exclusively (TIOCEXCL): a second open fails, as share
//   mode 0 makes it fail on Windows. A device already in exclusive mode is
//   refused even where the system would let this process through (root).
// - Always raw: no echo, no line editing, no translation of CR or LF, no
//   signal characters, input parity not checked (INPCK off, as fParity stays
//   off on Windows), modem lines ignored for reading (CLOCAL). DTR is raised
//   for every flow control, as DTR_CONTROL_ENABLE does.
// - Rate: the standard Bnnn rates by cfsetspeed; any other rate through the
//   Linux arbitrary-rate interface (termios2, BOTHER). A rate of 0 would hang
//   up the line (B0): it counts as a rate the device refuses.
// - Data bits: the low 8 bits of the argument, 5 to 8 (CS5 to CS8); any other
//   value is refused.
// - Parity: none clears PARENB; even PARENB; odd PARENB|PARODD; mark
//   PARENB|PARODD|CMSPAR; space PARENB|CMSPAR. Out of the table: unchanged.
// - Stop bits: one clears CSTOPB; one_and_half and two set it (the UART sends
//   1.5 stop bits with 5 data bits, 2 otherwise). Out of the table: unchanged.
// - Flow control: none: no CRTSCTS, no IXON/IXOFF/IXANY. cts_rts: CRTSCTS.
//   cts_dtr: CRTSCTS (output waits for CTS; termios has no DTR handshake, so
//   input is held back with RTS instead). dsr_rts, dsr_dtr: no hardware flow
//   at all, since termios cannot make output wait for DSR (and CTS may not be
//   wired). xon_xoff: IXON|IXOFF with XON 0x11 and XOFF 0x13 (termios has no
//   XonLim/XoffLim). Out of the table: unchanged.
// - Settings that the device refuses (tcsetattr or the arbitrary rate fails,
//   or the table above refuses them) leave the device's previous line
//   settings in raw mode, and the port counts as open, as on Windows.
//
// Reads: a read waits without limit for its first byte, then ends when the
// buffer is full or when more than 100 ms pass without a further byte. A
// read of what is needed therefore ends as soon as its last byte is there;
// take_queued and read_for are built on that.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "platform/clock.h"

namespace probelink {

enum class Parity : std::int32_t { even = 0, mark = 1, none = 2, odd = 3, space = 4 };
enum class StopBits : std::int32_t { one = 0, one_and_half = 1, two = 2 };
enum class FlowControl : std::int32_t { none = 0, cts_rts = 1, cts_dtr = 2, dsr_rts = 3, dsr_dtr = 4, xon_xoff = 5 };

// The fields of a Windows device control block that open changes. `flags`
// is the DCB's 32-bit word of bit fields: fBinary bit 0, fParity 1,
// fOutxCtsFlow 2, fOutxDsrFlow 3, fDtrControl 4-5, fDsrSensitivity 6,
// fTXContinueOnXoff 7, fOutX 8, fInX 9, fErrorChar 10, fNull 11,
// fRtsControl 12-13, fAbortOnError 14.
struct DcbFields {
    std::uint32_t baud_rate = 0;
    std::uint32_t flags = 0;
    std::uint8_t byte_size = 0;
    std::uint8_t parity = 0;
    std::uint8_t stop_bits = 0;
    char xon_char = 0;
    char xoff_char = 0;
    std::uint16_t xon_lim = 0;
    std::uint16_t xoff_lim = 0;
};

// Changes the device's settings `dcb` into the line settings of an open: the
// rate and the low 8 bits of the data bits as given, parity and stop bits by
// their tables (a value outside them leaves the field alone), DTR enabled
// and DSR sensitivity off for every flow control, then the flow control's
// own changes (none for a value outside 0 to 5). Every other field is kept.
void change_dcb(DcbFields& dcb, std::uint32_t baud, Parity parity, std::uint32_t data_bits, StopBits stop_bits,
                FlowControl flow);

// How long a write still on its way is waited for before it is given up
// (before the time scale): 10 s more than `count` bytes take at `rate` (10
// bits a byte; 300 baud when the rate is not known).
std::chrono::milliseconds write_wait_limit(std::uint32_t count, std::uint32_t rate);

// The record of one read or write on its way: its own event (auto-reset,
// made signalled) and what the device reports into. A transfer is used for
// one operation at a time and must outlive it.
class SerialTransfer {
public:
    SerialTransfer();
    ~SerialTransfer();
    SerialTransfer(const SerialTransfer&) = delete;
    SerialTransfer& operator=(const SerialTransfer&) = delete;

    // False when the system could not make its event.
    bool made() const;

    struct Record;  // the platform's own

private:
    friend class SerialPort;
    std::unique_ptr<Record> record_;
};

// How a wait for a read ended.
enum class SerialWait {
    stopped,  // the port's stop came first (it wins when both are there)
    ended,    // the read ended: overlapped_result gives its count
    failed,   // the wait itself failed
};

// One COM port. No operation throws. One thread reads (read, wait,
// overlapped_result on the read transfer) while another writes and closes;
// the port takes no lock.
class SerialPort {
public:
    using StopHandle = std::intptr_t;
    static constexpr std::intptr_t none = -1;

    SerialPort();
    ~SerialPort();  // closes
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Opens port `number` (see the device names above) and sets it up: the
    // line settings, the read limits, the stop. The result shows in is_open:
    // false when the device does not open (no such device, held elsewhere,
    // no access) or the stop cannot be made. Settings that the device refuses
    // leave its previous ones and the port open. Called once per object.
    void open(std::int32_t number, std::uint32_t baud, Parity parity, std::uint32_t data_bits, StopBits stop_bits,
              FlowControl flow, std::int32_t overlapped);
    bool is_open() const;

    // Starts a read of up to `count` bytes into `buffer`: the count when it
    // completed at once, 0 when it is on its way (the receive then waits for
    // it; also when it completed at once with nothing), -1 on failure. On
    // Windows the device reads into the port's own buffer (4096 bytes, the
    // most one read takes) and the bytes are copied out when the read ends,
    // so a read left on its way writes into nothing that its caller owns; on
    // POSIX the bytes are read inside wait, on the caller's thread.
    int read(std::uint8_t* buffer, std::uint32_t count, SerialTransfer& transfer);

    // The read transfer of the receive thread: it lives as long as the port,
    // so that a read still on its way at the stop keeps its record.
    SerialTransfer& read_transfer();
    // The transfer of every write, all made on the caller's thread one at a
    // time: kept with the port, so that a send allocates nothing.
    SerialTransfer& write_transfer();
    // The transfer of the caller's own reads (read_for).
    SerialTransfer& caller_transfer();

    // After a read on its way was stopped (wait gave `stopped`): gives it up
    // and waits a bounded time for the device to let it go. True with the
    // count it had read when it ended; false when the device holds on to it
    // (its record then stays with the port for good, and the port is not to
    // be read again).
    bool cancel_read(SerialTransfer& transfer, std::uint32_t& count);

    // What has come and is not yet read, at once, up to `most` bytes into
    // `buffer`: the count, or -1 when the device has failed or gone.
    int take_queued(std::uint8_t* buffer, std::uint32_t most, SerialTransfer& transfer);

    // A read of the caller's thread, while the receive thread stands aside:
    // waits until `deadline` for at least `least` bytes (0: does not wait),
    // then takes what else has come, up to `most`. The count (fewer than
    // `least` when the deadline passed), or -1 when the device has failed or
    // gone and nothing was read. Every read on the device asks for no more
    // than is still needed, so none waits for the 100 ms quiet gap once its
    // bytes are there.
    int read_for(std::uint8_t* buffer, std::uint32_t least, std::uint32_t most, Clock::time_point deadline,
                 SerialTransfer& transfer);

    // Starts a write of `count` bytes: non-zero when it completed at once; 0
    // when it is on its way or failed (overlapped_result then tells which).
    int write(const std::uint8_t* bytes, std::uint32_t count, SerialTransfer& transfer);

    // The count of a transfer. With `wait`, a transfer still on its way is
    // waited for (a write at most write_wait_limit, then given up); a write
    // that failed outright ends at once with 0. False when the transfer
    // failed, or without `wait` is still on its way.
    bool overlapped_result(SerialTransfer& transfer, std::uint32_t& count, bool wait);

    // The stop, as the receive takes it before its read.
    StopHandle stop_handle() const;
    // Waits without limit for the stop or for the end of the read on its way
    // in `transfer`. A transfer not on its way has ended already.
    SerialWait wait(StopHandle stop, SerialTransfer& transfer);
    // Signals the stop: one waiting read wakes with it; with none waiting it
    // stays signalled until the next wait takes it. Any thread.
    void stop();

    // Closes the device alone.
    void close_device();
    // Signals the stop, then closes the device and the stop. Nothing happens
    // on a port whose open failed, or on a second close.
    void close();

private:
    std::intptr_t stop_event_ = none;  // Windows: the stop event; POSIX: the stop pipe's read end
    std::intptr_t stop_waker_ = none;  // POSIX: the stop pipe's write end
    std::intptr_t device_ = none;      // file handle or descriptor
    std::int32_t overlapped_ = 0;      // the overlapped argument of the open; 0 once closed
    std::uint32_t rate_ = 0;           // the device's rate after the open, 0 when not known
    std::unique_ptr<SerialTransfer> read_;
    std::unique_ptr<SerialTransfer> write_;
    std::unique_ptr<SerialTransfer> caller_;
    bool lost_ = false;        // a read that the device never let go: the port is not read again
    bool write_lost_ = false;  // a write that the device never let go: the port is not written again
};

}  // namespace probelink
