// The serial side of the virtual probe on Windows: a COM port given by its
// device name ("\\.\COM6"), 115200 baud, 8 data bits, no parity, one stop
// bit, no flow control. Windows has no pseudo-terminals, so a line must be
// named. Reads return at once with what has come; the wait polls the input
// queue.
#include <windows.h>

#include <cstdint>

#include "serial_line.h"

namespace probelink::sim {
namespace {

constexpr DWORD poll_step_ms = 2;

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }

}  // namespace

int serial_line_open(const std::string& path, std::string& name, int& keep, std::string& error) {
    keep = -1;
    if (path.empty()) {
        error = "Windows has no pseudo-terminals: name the COM port to serve (\\\\.\\COM6)";
        return -1;
    }
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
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
    DWORD n = 0;
    if (!ReadFile(handle_of(fd), buffer, static_cast<DWORD>(size), &n, nullptr)) return -1;
    return static_cast<int>(n);
}

int serial_line_write(int fd, const std::uint8_t* bytes, int count) {
    DWORD n = 0;
    if (!WriteFile(handle_of(fd), bytes, static_cast<DWORD>(count), &n, nullptr)) return -1;
    return static_cast<int>(n);
}

void serial_line_close(int fd) {
    if (fd >= 0) CloseHandle(handle_of(fd));
}

}  // namespace probelink::sim
