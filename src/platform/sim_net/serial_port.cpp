// The serial port on the simulated platform: a SimLine of the simulated
// network, with the real port's read rules: a read waits without limit for
// its first byte, then ends when its buffer is full or when 100 ms pass
// without a further byte; the stop ends a wait on the receive thread, and
// one stop signalled with no wait is taken by the next one.
#include "platform/serial_port.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/sim_net/network.h"

namespace probelink {

using simulation::SimClock;
using simulation::SimLine;
using simulation::SimLock;
using simulation::SimNetwork;

// The state of one transfer, shared by read, which files a request here, and wait, which fills it
// and clears on_its_way. destination is the caller's own buffer, not a copy, so it must outlive a
// pending read. done counts the bytes moved so far, and overlapped_result reports it together with
// failed.
struct SerialTransfer::Record {
    bool on_its_way = false;
    bool failed = false;
    std::uint8_t* destination = nullptr;
    std::uint32_t count = 0;
    std::uint32_t done = 0;
};

SerialTransfer::SerialTransfer() : record_(new Record) {}
SerialTransfer::~SerialTransfer() = default;
bool SerialTransfer::made() const { return record_ != nullptr; }

namespace {

constexpr std::chrono::milliseconds read_interval{100};

SimNetwork& net() { return SimNetwork::instance(); }

// The line of an open port: its device handle holds a pointer to a
// shared_ptr that the port owns.
std::shared_ptr<SimLine>& line_of(std::intptr_t device) { return *reinterpret_cast<std::shared_ptr<SimLine>*>(device); }

// Call with the network's lock held. Moves what has come, up to `most` bytes, and gives 0 on an
// empty queue without waiting.
std::uint32_t take(SimLine& line, std::uint8_t* buffer, std::uint32_t most) {
    const std::uint32_t n = std::min<std::uint32_t>(most, static_cast<std::uint32_t>(line.to_library.size()));
    std::copy_n(line.to_library.begin(), n, buffer);
    line.to_library.erase(line.to_library.begin(), line.to_library.begin() + n);
    if (n > 0) net().changed.notify_all();
    return n;
}

// With the lock held: reads into the transfer until it is full or 100 ms
// pass with no further byte; false when the line has gone.
bool finish_read(std::unique_lock<SimLock>& hold, SimLine& line, SerialTransfer::Record& r) {
    // With count 8 and 3 bytes queued, done becomes 3 and the wait starts; 5 more after 60 ms make
    // it 8 and end the read, while silence for 100 ms ends it successfully with 3. line.stop is
    // not looked at here, so a stop signalled meanwhile stays for the next wait.
    for (;;) {
        r.done += take(line, r.destination + r.done, r.count - r.done);
        if (r.done == r.count) return true;
        if (line.gone) return false;
        // Set afresh after each take, so the interval runs from the latest bytes and not from the
        // start of the read.
        const SimClock::time_point quiet = SimClock::now() + read_interval;
        while (line.to_library.empty() && !line.gone && SimClock::now() < quiet) net().changed.wait_until(hold, quiet);
        if (line.to_library.empty() && !line.gone) return true;
    }
}

}  // namespace

SerialPort::SerialPort() = default;
SerialPort::~SerialPort() { close(); }

// A number without an entry in `lines` leaves the port closed, which callers learn from is_open.
void SerialPort::open(std::int32_t number, std::uint32_t baud, Parity, std::uint32_t, StopBits, FlowControl,
                      std::int32_t overlapped) {
    std::function<void(std::shared_ptr<SimLine>)> opened;
    auto line = std::make_shared<SimLine>();
    {
        std::lock_guard<SimLock> hold(net().lock);
        const auto it = net().lines.find(number);
        if (it == net().lines.end()) return;
        opened = it->second;
        // Set before the probe gets the line: its probe_read takes a line that is not open as
        // finished and would return -1.
        line->library_open = true;
    }
    device_ = reinterpret_cast<std::intptr_t>(new std::shared_ptr<SimLine>(line));
    // Zero marks a closed port in is_open and close, so a caller's 0 is stored as 1.
    overlapped_ = overlapped != 0 ? overlapped : 1;
    rate_ = baud;
    read_ = std::make_unique<SerialTransfer>();
    write_ = std::make_unique<SerialTransfer>();
    caller_ = std::make_unique<SerialTransfer>();
    // Called last and without the lock, since the callback may use network calls that take the
    // same lock, and the port is complete by then.
    opened(line);
}

bool SerialPort::is_open() const { return device_ != none && overlapped_ != 0; }

// Gives the byte count when input is already queued, 0 when the read is left pending for wait, and
// -1 when the port is closed or the line gone. Bytes returned directly are not entered in the
// record, whose done stays 0.
int SerialPort::read(std::uint8_t* buffer, std::uint32_t count, SerialTransfer& transfer) {
    if (!is_open()) return -1;
    std::lock_guard<SimLock> hold(net().lock);
    SimLine& line = *line_of(device_);
    if (line.gone) return -1;
    SerialTransfer::Record& r = *transfer.record_;
    r = SerialTransfer::Record{};
    if (!line.to_library.empty() && count > 0) return static_cast<int>(take(line, buffer, count));
    r.on_its_way = true;
    r.destination = buffer;
    r.count = count;
    return 0;
}

SerialTransfer& SerialPort::read_transfer() { return *read_; }
SerialTransfer& SerialPort::write_transfer() { return *write_; }
SerialTransfer& SerialPort::caller_transfer() { return *caller_; }

// Clearing on_its_way makes a later wait on this transfer return ended at once, unless a stop is
// pending.
bool SerialPort::cancel_read(SerialTransfer& transfer, std::uint32_t& count) {
    std::lock_guard<SimLock> hold(net().lock);
    SerialTransfer::Record& r = *transfer.record_;
    count = r.done;
    r.on_its_way = false;
    return true;
}

int SerialPort::take_queued(std::uint8_t* buffer, std::uint32_t most, SerialTransfer&) {
    if (!is_open()) return -1;
    std::lock_guard<SimLock> hold(net().lock);
    SimLine& line = *line_of(device_);
    if (line.gone) return -1;
    return static_cast<int>(take(line, buffer, most));
}

// Returns as soon as `least` bytes are in, taking extra ones up to `most`: with 4 and 16, 3 queued
// bytes wait, and 10 more return 13. At the deadline it returns what it has, perhaps 0.
int SerialPort::read_for(std::uint8_t* buffer, std::uint32_t least, std::uint32_t most, Clock::time_point deadline,
                         SerialTransfer&) {
    if (!is_open()) return -1;
    std::unique_lock<SimLock> hold(net().lock);
    SimLine& line = *line_of(device_);
    std::uint32_t got = 0;
    for (;;) {
        got += take(line, buffer + got, most - got);
        if (got >= least || got == most) return static_cast<int>(got);
        // Bytes taken before the line went are handed over first; the next call, finding none,
        // gives -1.
        if (line.gone) return got > 0 ? static_cast<int>(got) : -1;
        if (SimClock::now() >= deadline) return static_cast<int>(got);
        net().changed.wait_until(hold, deadline);
    }
}

// Completes at once, as the queue to the probe has no limit. A return of 0 can mean an empty write
// or a failure; for an open port, overlapped_result tells them apart.
int SerialPort::write(const std::uint8_t* bytes, std::uint32_t count, SerialTransfer& transfer) {
    if (!is_open()) return 0;
    std::lock_guard<SimLock> hold(net().lock);
    SimLine& line = *line_of(device_);
    SerialTransfer::Record& r = *transfer.record_;
    r = SerialTransfer::Record{};
    if (line.gone) {
        r.failed = true;
        return 0;
    }
    line.to_probe.insert(line.to_probe.end(), bytes, bytes + count);
    net().changed.notify_all();
    r.done = count;
    return count > 0 ? 1 : 0;
}

bool SerialPort::overlapped_result(SerialTransfer& transfer, std::uint32_t& count, bool) {
    std::lock_guard<SimLock> hold(net().lock);
    SerialTransfer::Record& r = *transfer.record_;
    count = r.done;
    return !r.failed;
}

// The value is unused: wait reads the stop from the line itself.
SerialPort::StopHandle SerialPort::stop_handle() const { return 0; }

SerialWait SerialPort::wait(StopHandle, SerialTransfer& transfer) {
    if (!is_open()) return SerialWait::failed;
    std::unique_lock<SimLock> hold(net().lock);
    SimLine& line = *line_of(device_);
    SerialTransfer::Record& r = *transfer.record_;
    for (;;) {
        // Tested first, so a stop wins over input that has come. The transfer stays on its way and
        // can be waited for again or cancelled.
        if (line.stop) {
            line.stop = false;
            return SerialWait::stopped;
        }
        if (!r.on_its_way) return SerialWait::ended;
        if (line.gone) {
            r.failed = true;
            r.on_its_way = false;
            return SerialWait::ended;
        }
        if (!line.to_library.empty()) {
            // The lock is released while finish_read waits for further bytes, and on_its_way stays
            // set until it returns.
            r.failed = !finish_read(hold, line, r);
            r.on_its_way = false;
            return SerialWait::ended;
        }
        // No deadline for the first byte. The signal serves the whole network, so waking proves
        // nothing and every test is repeated.
        net().changed.wait(hold);
    }
}

// The stop is a flag, not a count: two stops before a wait end only one.
void SerialPort::stop() {
    if (device_ == none) return;
    std::lock_guard<SimLock> hold(net().lock);
    line_of(device_)->stop = true;
    net().changed.notify_all();
}

void SerialPort::close_device() {
    if (device_ == none) return;
    {
        std::lock_guard<SimLock> hold(net().lock);
        // Lets the probe's read return -1 once it has drained what the library wrote; the notify
        // wakes it if it is waiting.
        line_of(device_)->library_open = false;
        net().changed.notify_all();
    }
    // Drops only the port's share; a probe that kept its shared_ptr still has the line.
    delete &line_of(device_);
    device_ = none;
}

void SerialPort::close() {
    if (overlapped_ == 0) return;
    // Must precede close_device, because stop does nothing once the handle is gone.
    stop();
    close_device();
    overlapped_ = 0;
    // The fields of a real port's stop and of transfers a device holds on
    // to: a simulated line has none.
    stop_event_ = stop_waker_ = none;
    lost_ = write_lost_ = false;
}

}  // namespace probelink

namespace probelink::simulation {

// Replaces any earlier callback for the number; lines already open are unaffected.
void SimNetwork::serial_line(int number, std::function<void(std::shared_ptr<SimLine>)> open) {
    std::lock_guard<SimLock> hold(lock);
    lines[number] = std::move(open);
}

int SimNetwork::probe_read(SimLine& line, std::uint8_t* buffer, int most, SimClock::time_point deadline) {
    return probe_take(line.to_probe, [&line] { return !line.library_open || line.gone; }, buffer, most, deadline);
}

bool SimNetwork::probe_write(SimLine& line, const std::uint8_t* bytes, std::size_t count) {
    std::lock_guard<SimLock> hold(lock);
    if (line.gone) return false;
    // With the port closed the bytes are discarded, yet the write still succeeds; only a vanished
    // device makes it fail.
    if (line.library_open) line.to_library.insert(line.to_library.end(), bytes, bytes + count);
    changed.notify_all();
    return true;
}

// The mark is never cleared on this line, but the number stays registered, so a new open gets a
// fresh line.
void SimNetwork::line_gone(SimLine& line) {
    std::lock_guard<SimLock> hold(lock);
    line.gone = true;
    changed.notify_all();
}

}  // namespace probelink::simulation
