// The serial side of the virtual probe on Windows: a COM port given by its
// device name ("\\.\COM6"), 115200 baud, 8 data bits, no parity, one stop
// bit, no flow control. Windows has no pseudo-terminals, so a line must be
// named. The port is opened for overlapped I/O, so that a write the line
// holds back can be cancelled; reads return at once with what has come; the
// wait polls the input queue.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "serial_line.h"

namespace probelink::sim {
namespace {

constexpr DWORD poll_step_ms = 2;
constexpr DWORD stop_slice_ms = 10;     // how soon a write waiting for room sees a stop
constexpr DWORD cancel_wait_ms = 1000;  // for a transfer given up to end

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

// One overlapped transfer of the calling thread, with the bytes it moves. A
// transfer that the driver does not let go when cancelled keeps its record
// for good (the driver may still touch it); the thread then makes another.
struct Transfer {
    OVERLAPPED overlapped{};
    HANDLE event = nullptr;
    std::vector<std::uint8_t> buffer;
};

struct ThreadTransfer {
    Transfer* t = nullptr;
    ~ThreadTransfer() {
        if (t == nullptr) return;
        CloseHandle(t->event);
        delete t;
    }
};
thread_local ThreadTransfer thread_record;

Transfer* thread_transfer() {
    if (thread_record.t == nullptr) {
        thread_record.t = new Transfer;
        thread_record.t->event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    return thread_record.t;
}

// The driver keeps the transfer: its record is left to it.
void lose_thread_transfer() { thread_record.t = nullptr; }

// Runs the transfer that `start` begins on `t` to its end: the count moved,
// or -1. While it waits for the device, `stop` (when given) is looked at every
// slice; once it is set the transfer is cancelled and what it moved is kept.
template <typename Start>
int run_transfer(HANDLE h, Transfer* t, Start start, const std::atomic<bool>* stop, DWORD limit_ms) {
    ResetEvent(t->event);
    t->overlapped = OVERLAPPED{};
    t->overlapped.hEvent = t->event;
    DWORD n = 0;
    if (start(&t->overlapped, &n)) return static_cast<int>(n);
    if (GetLastError() != ERROR_IO_PENDING) return -1;
    DWORD waited = 0;
    for (;;) {
        const DWORD slice = stop != nullptr ? stop_slice_ms : (limit_ms == INFINITE ? INFINITE : limit_ms);
        if (WaitForSingleObject(t->event, slice) == WAIT_OBJECT_0) break;
        waited += slice;
        if ((stop != nullptr && *stop) || (limit_ms != INFINITE && waited >= limit_ms)) {
            CancelIo(h);
            if (WaitForSingleObject(t->event, cancel_wait_ms) != WAIT_OBJECT_0 &&
                !HasOverlappedIoCompleted(&t->overlapped)) {
                lose_thread_transfer();
                return -1;
            }
            break;
        }
    }
    if (!GetOverlappedResult(h, &t->overlapped, &n, FALSE) && GetLastError() != ERROR_OPERATION_ABORTED) return -1;
    return static_cast<int>(n);
}

}  // namespace

int serial_line_open(const std::string& path, std::string& name, int& keep, std::string& error) {
    keep = -1;
    if (path.empty()) {
        error = "Windows has no pseudo-terminals: name the COM port to serve (\\\\.\\COM6)";
        return -1;
    }
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = path + ": cannot open (error " + std::to_string(GetLastError()) + ")";
        return -1;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (GetCommState(h, &dcb)) {
        dcb.BaudRate = CBR_115200;
        dcb.ByteSize = 8;
        dcb.Parity = NOPARITY;
        dcb.StopBits = ONESTOPBIT;
        dcb.fBinary = TRUE;
        dcb.fParity = FALSE;
        dcb.fOutxCtsFlow = FALSE;
        dcb.fOutxDsrFlow = FALSE;
        dcb.fDtrControl = DTR_CONTROL_ENABLE;
        dcb.fDsrSensitivity = FALSE;
        dcb.fOutX = FALSE;
        dcb.fInX = FALSE;
        dcb.fRtsControl = RTS_CONTROL_ENABLE;
        SetCommState(h, &dcb);
    }
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = MAXDWORD;  // with the totals 0: return at once
    SetCommTimeouts(h, &timeouts);
    name = path;
    return static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}

int serial_line_wait(int fd, int ms) {
    const DWORD start = GetTickCount();
    for (;;) {
        DWORD errors = 0;
        COMSTAT status{};
        if (!ClearCommError(handle_of(fd), &errors, &status)) return -1;  // the line has gone
        if (status.cbInQue > 0) return 1;
        if (GetTickCount() - start >= static_cast<DWORD>(ms)) return 0;
        Sleep(poll_step_ms);
    }
}

int serial_line_read(int fd, std::uint8_t* buffer, int size) {
    // The port's timeouts end a read at once with what has come; a read
    // that does not end within the cancel wait is given up all the same.
    Transfer* t = thread_transfer();
    t->buffer.resize(static_cast<std::size_t>(size));
    const HANDLE h = handle_of(fd);
    const int n = run_transfer(
        h, t,
        [&](OVERLAPPED* o, DWORD* got) { return ReadFile(h, t->buffer.data(), static_cast<DWORD>(size), got, o); },
        nullptr, cancel_wait_ms);
    if (n > 0) std::memcpy(buffer, t->buffer.data(), static_cast<std::size_t>(std::min(n, size)));
    return n;
}

int serial_line_write(int fd, const std::uint8_t* bytes, int count, const std::atomic<bool>* stop) {
    if (stop != nullptr && *stop) return 0;
    // The bytes go from the transfer's own buffer, which outlives a write
    // the driver never lets go.
    Transfer* t = thread_transfer();
    t->buffer.assign(bytes, bytes + count);
    const HANDLE h = handle_of(fd);
    return run_transfer(
        h, t,
        [&](OVERLAPPED* o, DWORD* done) { return WriteFile(h, t->buffer.data(), static_cast<DWORD>(count), done, o); },
        stop, INFINITE);
}

void serial_line_close(int fd) {
    if (fd >= 0) CloseHandle(handle_of(fd));
}

std::string serial_line_for_library(const std::string&, const std::string& name, std::uint32_t baud) {
    return "for the library: the COM port at the other end of the line (" + name +
           " is this end), with the connect text \"COMn," + std::to_string(baud) + "\"";
}

}  // namespace probelink::sim
