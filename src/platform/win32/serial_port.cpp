// The serial port on Windows: the COM device opened for overlapped I/O, an
// auto-reset stop event, and per transfer an event and an OVERLAPPED record.
#include "platform/serial_port.h"

#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"

namespace probelink {

struct SerialTransfer::Record {
    OVERLAPPED overlapped{};
    HANDLE event = nullptr;
    bool reading = false;
    bool on_its_way = false;  // the device has it (ERROR_IO_PENDING)
    bool ok_at_once = false;  // ended at once: whether it succeeded
    DWORD count_at_once = 0;  // ended at once: its count
    DWORD asked = 0;
    std::uint8_t* destination = nullptr;  // read: where the bytes go when it ends
    std::vector<std::uint8_t> buffer;     // read: what the device writes into
};

SerialTransfer::SerialTransfer() : record_(new Record) {
    // Auto-reset, made signalled, no name.
    record_->event = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    record_->overlapped.hEvent = record_->event;
}

SerialTransfer::~SerialTransfer() {
    if (record_->event != nullptr) CloseHandle(record_->event);
}

bool SerialTransfer::made() const { return record_->event != nullptr; }

namespace {

constexpr DWORD comm_events = EV_RXCHAR | EV_TXEMPTY;
constexpr DWORD read_interval_ms = 100;
constexpr DWORD read_total_multiplier_ms = 10;
constexpr DWORD read_total_constant_ms = 0xFFFFFFFE;
constexpr DWORD close_wait_ms = 1000;
constexpr DWORD cancel_wait_ms = 1000;   // for a transfer given up to end
constexpr std::size_t read_size = 4096;  // the most one read takes: the receive buffer's size

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t value_of(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

// The DCB's word of bit fields follows DCBlength and BaudRate.
constexpr std::size_t dcb_flags_offset = 2 * sizeof(DWORD);
static_assert(offsetof(DCB, wReserved) == dcb_flags_offset + sizeof(DWORD));

DcbFields fields_of(const DCB& dcb) {
    DcbFields f;
    f.baud_rate = dcb.BaudRate;
    std::memcpy(&f.flags, reinterpret_cast<const char*>(&dcb) + dcb_flags_offset, sizeof f.flags);
    f.byte_size = dcb.ByteSize;
    f.parity = dcb.Parity;
    f.stop_bits = dcb.StopBits;
    f.xon_char = dcb.XonChar;
    f.xoff_char = dcb.XoffChar;
    f.xon_lim = dcb.XonLim;
    f.xoff_lim = dcb.XoffLim;
    return f;
}

void put_fields(DCB& dcb, const DcbFields& f) {
    dcb.BaudRate = f.baud_rate;
    std::memcpy(reinterpret_cast<char*>(&dcb) + dcb_flags_offset, &f.flags, sizeof f.flags);
    dcb.ByteSize = f.byte_size;
    dcb.Parity = f.parity;
    dcb.StopBits = f.stop_bits;
    dcb.XonChar = f.xon_char;
    dcb.XoffChar = f.xoff_char;
    dcb.XonLim = f.xon_lim;
    dcb.XoffLim = f.xoff_lim;
}

DWORD as_wait_ms(std::chrono::milliseconds ms) {
    const auto scaled = std::chrono::duration_cast<std::chrono::milliseconds>(limit(ms)).count();
    return scaled >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(scaled);
}

}  // namespace

SerialPort::SerialPort() = default;
SerialPort::~SerialPort() { close(); }

void SerialPort::open(std::int32_t number, std::uint32_t baud, Parity parity, std::uint32_t data_bits,
                      StopBits stop_bits, FlowControl flow, std::int32_t overlapped) {
    char name[32];
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", static_cast<int>(number));
    // Everything that could run out of memory comes before the device opens.
    auto transfer = std::make_unique<SerialTransfer>();
    transfer->record_->buffer.resize(read_size);
    auto writes = std::make_unique<SerialTransfer>();
    auto callers = std::make_unique<SerialTransfer>();
    callers->record_->buffer.resize(read_size);
    const HANDLE device = CreateFileA(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      overlapped != 0 ? FILE_FLAG_OVERLAPPED : 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) return;
    // Without a stop, or a record for the receive's reads, no read could be
    // ended: such a port is not opened.
    const HANDLE stop = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (stop == nullptr || !transfer->made() || !writes->made() || !callers->made()) {
        if (stop != nullptr) CloseHandle(stop);
        CloseHandle(device);
        return;
    }
    device_ = value_of(device);
    overlapped_ = overlapped;

    SetCommMask(device, comm_events);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(device, &dcb)) {
        DcbFields f = fields_of(dcb);
        change_dcb(f, baud, parity, data_bits, stop_bits, flow);
        put_fields(dcb, f);
        SetCommState(device, &dcb);  // refused: the device keeps its settings
    }
    COMMTIMEOUTS timeouts{};
    GetCommTimeouts(device, &timeouts);
    timeouts.ReadIntervalTimeout = read_interval_ms;
    timeouts.ReadTotalTimeoutMultiplier = read_total_multiplier_ms;
    timeouts.ReadTotalTimeoutConstant = read_total_constant_ms;
    SetCommTimeouts(device, &timeouts);

    DCB now{};
    now.DCBlength = sizeof now;
    rate_ = GetCommState(device, &now) ? now.BaudRate : 0;
    stop_event_ = value_of(stop);
    read_ = std::move(transfer);
    write_ = std::move(writes);
    caller_ = std::move(callers);
}

bool SerialPort::is_open() const { return device_ != none; }

SerialTransfer& SerialPort::read_transfer() { return *read_; }
SerialTransfer& SerialPort::write_transfer() { return *write_; }
SerialTransfer& SerialPort::caller_transfer() { return *caller_; }

namespace {

// Cancels the calling thread's transfers on the device and waits, at most
// cancel_wait_ms, for the one of `r` to end; false when the device does not
// let it go.
bool cancelled_in_time(HANDLE device, SerialTransfer::Record& r) {
    CancelIo(device);
    return WaitForSingleObject(r.event, cancel_wait_ms) == WAIT_OBJECT_0 || HasOverlappedIoCompleted(&r.overlapped);
}

// Ends a read on its way of the calling thread. True when it ended, with its count.
bool give_up_read(HANDLE device, SerialTransfer::Record& r, DWORD& n) {
    n = 0;
    if (!r.on_its_way) return true;
    if (!cancelled_in_time(device, r)) return false;
    GetOverlappedResult(device, &r.overlapped, &n, FALSE);  // cancelled: what it read before
    r.on_its_way = false;
    if (n > r.asked) n = r.asked;
    return true;
}

}  // namespace

bool SerialPort::cancel_read(SerialTransfer& transfer, std::uint32_t& count) {
    SerialTransfer::Record& r = *transfer.record_;
    count = 0;
    DWORD n = 0;
    if (!give_up_read(handle_of(device_), r, n)) {
        // Never let go: the record stays with the driver (see close_device).
        lost_ = true;
        return false;
    }
    if (r.reading && n > 0) std::memcpy(r.destination, r.buffer.data(), n);
    r.ok_at_once = true;
    r.count_at_once = n;
    count = n;
    return true;
}

int SerialPort::take_queued(std::uint8_t* buffer, std::uint32_t most, SerialTransfer& transfer) {
    if (device_ == none || lost_) return -1;
    DWORD errors = 0;
    COMSTAT status{};
    if (!ClearCommError(handle_of(device_), &errors, &status)) return -1;
    SerialTransfer::Record& r = *transfer.record_;
    const DWORD want = std::min<DWORD>({status.cbInQue, most, static_cast<DWORD>(r.buffer.size())});
    if (want == 0) return 0;
    r.reading = true;
    r.asked = want;
    r.destination = buffer;
    DWORD n = 0;
    if (!ReadFile(handle_of(device_), r.buffer.data(), want, &n, &r.overlapped)) {
        if (GetLastError() != ERROR_IO_PENDING) return -1;
        // The bytes are there: the read ends at once, or is given up.
        r.on_its_way = true;
        if (WaitForSingleObject(r.event, cancel_wait_ms) != WAIT_OBJECT_0 ||
            !GetOverlappedResult(handle_of(device_), &r.overlapped, &n, FALSE)) {
            if (!give_up_read(handle_of(device_), r, n)) {
                lost_ = true;
                return -1;
            }
        }
        r.on_its_way = false;
    }
    if (n > want) n = want;
    std::memcpy(buffer, r.buffer.data(), n);
    return static_cast<int>(n);
}

int SerialPort::read_for(std::uint8_t* buffer, std::uint32_t least, std::uint32_t most, Clock::time_point deadline,
                         SerialTransfer& transfer) {
    if (device_ == none || lost_) return -1;
    least = std::min(least, most);
    SerialTransfer::Record& r = *transfer.record_;
    const HANDLE device = handle_of(device_);
    std::uint32_t got = 0;
    while (got < least) {
        // Asks for no more than is still needed: the read ends at its last
        // byte, never 100 ms after it.
        const DWORD want = std::min<DWORD>(least - got, static_cast<DWORD>(r.buffer.size()));
        r.reading = true;
        r.asked = want;
        r.destination = buffer + got;
        DWORD n = 0;
        bool failed = false;
        if (!ReadFile(device, r.buffer.data(), want, &n, &r.overlapped)) {
            if (GetLastError() != ERROR_IO_PENDING) return got > 0 ? static_cast<int>(got) : -1;
            r.on_its_way = true;
            const Clock::duration left = deadline - Clock::now();
            const auto ms =
                left <= Clock::duration::zero() ? 0 : std::chrono::ceil<std::chrono::milliseconds>(left).count();
            const DWORD wait = ms >= static_cast<long long>(INFINITE) ? INFINITE - 1 : static_cast<DWORD>(ms);
            if (WaitForSingleObject(r.event, wait) == WAIT_OBJECT_0) {
                failed = !GetOverlappedResult(device, &r.overlapped, &n, FALSE);
                r.on_its_way = false;
            } else if (!give_up_read(device, r, n)) {
                // The device holds on to the read: its record stays with it.
                lost_ = true;
                return got > 0 ? static_cast<int>(got) : -1;
            }
        }
        if (n > want) n = want;
        std::memcpy(buffer + got, r.buffer.data(), n);
        got += n;
        if (failed) return got > 0 ? static_cast<int>(got) : -1;
        if (got < least && Clock::now() >= deadline) break;
    }
    if (got < most) {
        const int more = take_queued(buffer + got, most - got, transfer);
        if (more > 0) got += static_cast<std::uint32_t>(more);
    }
    return static_cast<int>(got);
}

int SerialPort::read(std::uint8_t* buffer, std::uint32_t count, SerialTransfer& transfer) {
    SerialTransfer::Record& r = *transfer.record_;
    r.destination = buffer;
    if (r.on_its_way) {
        // An earlier read has not ended yet: it is waited for again, and it
        // may fill no more than this caller has room for.
        if (count < r.asked) r.asked = count;
        return 0;
    }
    r.reading = true;
    if (count > r.buffer.size()) count = static_cast<std::uint32_t>(r.buffer.size());
    r.asked = count;
    DWORD got = 0;
    if (ReadFile(handle_of(device_), r.buffer.data(), count, &got, &r.overlapped)) {
        r.ok_at_once = true;
        r.count_at_once = got;
        std::memcpy(buffer, r.buffer.data(), got);
        return static_cast<int>(got);
    }
    if (GetLastError() == ERROR_IO_PENDING) {
        r.on_its_way = true;
        return 0;
    }
    return -1;
}

int SerialPort::write(const std::uint8_t* bytes, std::uint32_t count, SerialTransfer& transfer) {
    SerialTransfer::Record& r = *transfer.record_;
    if (write_lost_) {
        // The last write never ended: its record is still the driver's.
        r.on_its_way = false;
        r.ok_at_once = false;
        r.count_at_once = 0;
        return 0;
    }
    r.reading = false;
    r.asked = count;
    r.on_its_way = false;
    r.ok_at_once = false;
    r.count_at_once = 0;
    DWORD written = 0;
    const BOOL done = WriteFile(handle_of(device_), bytes, count, &written, &r.overlapped);
    if (done) {
        r.ok_at_once = true;
        r.count_at_once = written;
    } else {
        // A write that failed outright may leave its event as it was: only
        // one on its way is waited for.
        r.on_its_way = GetLastError() == ERROR_IO_PENDING;
    }
    return done;
}

bool SerialPort::overlapped_result(SerialTransfer& transfer, std::uint32_t& count, bool wait) {
    SerialTransfer::Record& r = *transfer.record_;
    if (!r.on_its_way) {
        count = r.count_at_once;
        return r.ok_at_once;
    }
    const HANDLE device = handle_of(device_);
    if (wait && !r.reading &&
        WaitForSingleObject(r.event, as_wait_ms(write_wait_limit(r.asked, rate_))) == WAIT_TIMEOUT) {
        // The device holds the write back (flow control): give it up. Only
        // this thread's transfers are cancelled; the receive's read goes on.
        // A driver that does not let the cancelled write go either (a stuck
        // adapter) is not waited for without limit: the write is lost, its
        // record stays with the driver, and no write goes out on the port
        // again.
        if (!cancelled_in_time(device, r)) {
            write_lost_ = true;
            count = 0;
            return false;
        }
    }
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(device, &r.overlapped, &n, wait ? TRUE : FALSE);
    if (!ok && GetLastError() == ERROR_IO_INCOMPLETE) {
        count = 0;
        return false;
    }
    r.on_its_way = false;
    if (r.reading) {
        if (n > r.asked) n = r.asked;
        std::memcpy(r.destination, r.buffer.data(), n);
    }
    // Later calls give the same.
    r.ok_at_once = ok != FALSE;
    r.count_at_once = n;
    count = n;
    return ok != FALSE;
}

SerialPort::StopHandle SerialPort::stop_handle() const { return stop_event_; }

SerialWait SerialPort::wait(StopHandle stop, SerialTransfer& transfer) {
    SerialTransfer::Record& r = *transfer.record_;
    if (!r.on_its_way) return SerialWait::ended;
    // The stop first: it wins when both are signalled.
    const HANDLE handles[2] = {handle_of(stop), r.event};
    switch (WaitForMultipleObjects(2, handles, FALSE, INFINITE)) {
        case WAIT_OBJECT_0:
            return SerialWait::stopped;
        case WAIT_OBJECT_0 + 1:
            return SerialWait::ended;
        default:
            return SerialWait::failed;
    }
}

void SerialPort::stop() {
    if (stop_event_ != none) SetEvent(handle_of(stop_event_));
}

void SerialPort::close_device() {
    if (device_ == none) return;
    CloseHandle(handle_of(device_));
    device_ = none;
    overlapped_ = 0;
    // A read still on its way ends with the device; its record and buffer
    // must outlive that. Should it not end, they are kept for good, and so
    // are the records of reads that the device never let go.
    if (read_ != nullptr) {
        SerialTransfer::Record& r = *read_->record_;
        if (lost_ || (r.on_its_way && !HasOverlappedIoCompleted(&r.overlapped) &&
                      WaitForSingleObject(r.event, close_wait_ms) != WAIT_OBJECT_0)) {
            (void)read_.release();
        }
    }
    if (lost_) (void)caller_.release();
    if (write_lost_) (void)write_.release();
}

void SerialPort::close() {
    if (stop_event_ != none) {
        stop();
        close_device();
        CloseHandle(handle_of(stop_event_));
    }
    stop_event_ = none;
}

}  // namespace probelink
