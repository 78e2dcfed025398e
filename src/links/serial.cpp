// Serial link: one SerialPort at the front-end's baud rate, carrying the
// packets as they are. The receive thread waits in the port's read while
// the caller writes; the port's stop ends that wait.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <new>

#include "diagnostics/command_log.h"
#include "diagnostics/settings.h"
#include "links/link.h"
#include "platform/clock.h"
#include "platform/serial_port.h"
#include "platform/thread.h"
#include "probelink/probelink.h"
#include "reception/receive.h"

namespace probelink {
namespace {

constexpr std::uint8_t escape_byte = 0x1B;
constexpr std::uint8_t close_byte = 0x01;
constexpr std::chrono::milliseconds settle{2000};
constexpr std::uint32_t data_bits = 8;

SerialPort* port_of(LinkHandle h) { return reinterpret_cast<SerialPort*>(h); }

// Writes and waits for the write to end; the count written. Every write goes
// through the port's one write transfer, so that a send allocates nothing.
std::uint32_t write_whole(SerialPort& port, const std::uint8_t* bytes, std::uint32_t length, bool& at_once) {
    SerialTransfer& transfer = port.write_transfer();
    std::uint32_t written = 0;
    at_once = transfer.made() && port.write(bytes, length, transfer) != 0;
    if (at_once) return length;
    if (transfer.made()) port.overlapped_result(transfer, written, true);
    return written;
}

std::int32_t serial_connect(const ConnectTarget& target, LinkHandle& handle) {
    read_comm_timeout();
    handle = no_handle;
    std::unique_ptr<SerialPort> owned(new (std::nothrow) SerialPort);
    if (owned == nullptr) return PROBELINK_FAILED;
    owned->open(target.port_number, target.baud, Parity::none, data_bits, StopBits::one, FlowControl::none, 1);
    if (!owned->is_open()) {
        owned->close();
        return PROBELINK_FAILED;
    }
    SerialPort* port = owned.release();
    handle = reinterpret_cast<LinkHandle>(port);

    bool at_once = false;
    write_whole(*port, &escape_byte, 1, at_once);
    // The probe gets time to take the line over. Nothing that it sends
    // meanwhile is dropped: the receive thread, started next, reads it first.
    sleep_until(deadline_after(settle));
    return 0;
}

// A write that did not end at once leaves a trace line in the command log,
// ahead of the record of its exchange.
std::int32_t serial_send(const std::uint8_t* bytes, std::uint32_t length, std::int32_t) {
    const LinkState& state = link_state();
    if (state.handle == no_handle) return PROBELINK_NO_PORT;
    bool at_once = false;
    const std::uint32_t written = write_whole(*port_of(state.handle), bytes, length, at_once);
    if (!at_once) {
        if (std::FILE* log = log_stream()) {
            std::fprintf(log, "expected=%x ;real=%x\n", static_cast<unsigned>(length), static_cast<unsigned>(written));
        }
    }
    return 0;
}

// Runs on the receive thread, while no caller waits for the link. The read
// asks for one byte, so that it ends at the first byte that comes, and then
// takes what else is there: input never waits here for the port's quiet gap.
// The read goes into the port's own record, so that a read still on its way
// when the stop comes writes into nothing that this thread owns. The stop,
// or a nudge (the same signal), ends the wait: a read on its way is given up
// with what it had read. A read that fails, or ends in failure (the device
// has gone), ends the thread: another read would fail the same way at once.
std::int32_t serial_receive(std::int32_t size, std::uint8_t* buffer, LinkHandle handle) {
    SerialPort& port = *port_of(handle);
    const SerialPort::StopHandle stop = port.stop_handle();
    SerialTransfer& transfer = port.read_transfer();
    const auto count = static_cast<std::uint32_t>(std::max(size, 0));
    if (count == 0) return 0;
    std::uint32_t got = 0;
    const int n = port.read(buffer, 1, transfer);
    if (n < 0) return -1;
    if (n > 0) {
        got = static_cast<std::uint32_t>(n);
    } else {
        switch (port.wait(stop, transfer)) {
            case SerialWait::stopped:
                return port.cancel_read(transfer, got) ? static_cast<std::int32_t>(std::min(got, count)) : -1;
            case SerialWait::failed:
                return -1;
            case SerialWait::ended:
                break;
        }
        if (!port.overlapped_result(transfer, got, false)) return -1;
        got = std::min(got, count);
    }
    if (got > 0 && got < count) {
        const int more = port.take_queued(buffer + got, count - got, transfer);
        if (more > 0) got += static_cast<std::uint32_t>(more);
    }
    return static_cast<std::int32_t>(got);
}

// The caller's own read, while the receive thread stands aside.
std::int32_t serial_read(LinkHandle handle, std::uint8_t* buffer, std::int32_t least, std::int32_t most,
                         Clock::time_point deadline, LinkSpill*) {
    SerialPort& port = *port_of(handle);
    return port.read_for(buffer, static_cast<std::uint32_t>(std::max(least, 0)),
                         static_cast<std::uint32_t>(std::max(most, 0)), deadline, port.caller_transfer());
}

void serial_wake(LinkHandle handle) { port_of(handle)->stop(); }

// The goodbye byte, the stop, the end of the receive thread; only then is
// the port closed and freed. A thread that did not end keeps its port, open,
// for good rather than have it freed under it.
void serial_close() {
    const LinkState& state = link_state();
    if (state.handle == no_handle) return;
    SerialPort* port = port_of(state.handle);
    serial_send(&close_byte, 1, 0);
    port->stop();
    if (!stop_receive_thread()) return;
    port->close();
    delete port;
}

}  // namespace

// The stop is also the nudge: the receive thread goes on after it unless it
// was told to stop.
const LinkOps serial_link_ops{serial_connect, serial_send, serial_receive, serial_close, nullptr,
                              nullptr,        serial_wake, serial_read,    serial_wake};

}  // namespace probelink
