// The front-end's questions to Windows.
#include <winsock2.h>  // brings windows.h, after itself
#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "cli_system.h"
#include "tool_text.h"

namespace probelink::cli {

using tools::system_text;

std::string com_device(int number) { return "\\\\.\\COM" + std::to_string(number); }

namespace {

// The COM numbers the system lists: the registry's SERIALCOMM key, which
// the port drivers fill, and the DOS device names that stand for a port.
std::set<int> com_numbers(std::map<int, std::string>& about) {
    // A set, so that a port found by both searches counts once and the numbers come out in
    // ascending order.
    std::set<int> numbers;
    HKEY key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) == ERROR_SUCCESS) {
        for (DWORD i = 0; i < 1024; ++i) {
            char name[256];
            // Both sizes go in as capacity and come back as length, so they are set afresh for
            // each value.
            DWORD name_size = sizeof name;
            char value[64];
            // One byte is held back for the terminator written below, since registry text need not
            // be stored with one.
            DWORD value_size = sizeof value - 1;
            DWORD type = 0;
            const LONG got =
                RegEnumValueA(key, i, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(value), &value_size);
            if (got == ERROR_NO_MORE_ITEMS) break;
            if (got != ERROR_SUCCESS || type != REG_SZ) continue;  // too long for a COM name, or not text
            value[value_size] = '\0';
            // atoi gives 0 when no digits follow, which drops such a value; "COM7" gives 7.
            if (std::strncmp(value, "COM", 3) == 0 && std::atoi(value + 3) > 0) {
                numbers.insert(std::atoi(value + 3));
                about[std::atoi(value + 3)] = name;
            }
        }
        RegCloseKey(key);
    }
    for (int n = 1; n <= 256; ++n) {
        const std::string name = "COM" + std::to_string(n);
        char target[512];
        if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) {
            numbers.insert(n);
            // The registry's text is kept when there is one; the device target only fills a gap.
            if (about[n].empty()) about[n] = target;
        }
    }
    return numbers;
}

}  // namespace

// Refuses every call, since com_device on Windows builds its path from the number alone and reads
// no mapping.
bool map_com_device(int, const std::string&, std::string& why) {
    why = "--serial-device: Windows names its own ports; connect to the COM number it gave the device (--list-ports)";
    return false;
}

bool replace_file(const std::string& from, const std::string& to, std::string& why) {
    // Copying is not allowed by these flags, so a move to another volume fails instead of turning
    // into a slow copy. Write-through holds the return until the move has reached the disk.
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    why = system_text(GetLastError());
    return false;
}

// Takes the same steps as the POSIX version. Winsock must already be started, as nothing here does
// it.
std::string tcp_failure_reason(const std::string& host, int port, int wait_ms) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (resolved != 0 || found == nullptr) {
        return "the name \"" + host + "\" does not resolve (" + system_text(static_cast<DWORD>(resolved)) + ")";
    }
    sockaddr_in at = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    freeaddrinfo(found);
    at.sin_port = htons(static_cast<u_short>(port));
    // inet_ntoa returns a buffer that Winsock reuses, so the text is copied into a string at once.
    const std::string where = std::string(inet_ntoa(at.sin_addr)) + ":" + std::to_string(port);

    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return "no socket: " + system_text(static_cast<DWORD>(WSAGetLastError()));
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    int error = 0;
    if (connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        error = WSAGetLastError();
        // On a non-blocking socket this means the connect is under way; other errors are final.
        if (error == WSAEWOULDBLOCK) {
            fd_set writable, failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            // Winsock reports a failed connect in the exception set, not the writable one. Without
            // this set, a refusal would look like a timeout.
            FD_SET(s, &failed);
            // Seconds and the rest in microseconds: 2500 ms gives 2 and 500000.
            timeval limit{wait_ms / 1000, (wait_ms % 1000) * 1000};
            const int ready = select(0, nullptr, &writable, &failed, &limit);
            if (ready <= 0) {
                closesocket(s);
                return "no answer from " + where + " within " + std::to_string(wait_ms / 1000) +
                       " s (a firewall that drops, a host that is off, or a wrong address)";
            }
            error = 0;
            int length = sizeof error;
            // Either set only says that the attempt has ended; this fetches how, with 0 for a
            // connection.
            getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
        }
    }
    closesocket(s);
    if (error == 0) return where + " accepts a connect now (it may have been busy, or have come up since)";
    if (error == WSAECONNREFUSED) return "refused: nothing listens on " + where;
    return where + ": " + system_text(static_cast<DWORD>(error));
}

std::string serial_failure_reason(int number) {
    const std::string path = com_device(number);
    // Share mode 0 is required for a serial port, and it makes the open fail while another program
    // has the port open.
    const HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return "COM" + std::to_string(number) + " opens now (it may have been busy)";
    }
    // Read before any other call, which might replace the thread's last error.
    const DWORD error = GetLastError();
    const std::string name = "COM" + std::to_string(number);
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return "no such port: " + name;
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        return name + " is busy: another program has it open";
    }
    return name + ": " + system_text(error);
}

std::vector<PortEntry> list_serial_ports() {
    std::map<int, std::string> about;
    std::vector<PortEntry> ports;
    // com_numbers runs once, before the first pass, so `about` is already filled when the body
    // reads it.
    for (int n : com_numbers(about)) {
        ports.push_back({"COM" + std::to_string(n), about[n], "--connect COM" + std::to_string(n) + ",115200"});
    }
    return ports;
}

namespace {

// Windows calls this on a thread of its own. FALSE hands close, logoff and shutdown events on to
// the next handler; TRUE keeps the default handler from ending the process at once.
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    interrupt_arrived();
    return TRUE;
}

}  // namespace

void interrupt_watch() { SetConsoleCtrlHandler(on_console_event, TRUE); }

}  // namespace probelink::cli
