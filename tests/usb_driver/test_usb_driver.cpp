// A USB driver library for the tests, with the four exports of the probe
// maker's driver: it forwards each Write_USB to the virtual probe over
// loopback TCP and answers each Read_USB with what the probe sent back, one
// socket read per call (and what follows within a short gap), at most the
// size asked.
//
// What it does is set by the file "test-driver.txt" beside it, read by every
// IsUsbConnected, one key=value a line:
//   probe=127.0.0.1:PORT   the virtual probe (none: IsUsbConnected gives 0)
//   connected=0            IsUsbConnected gives 0
//   record=PATH            each call is appended there as one line
//   write=fail             Write_USB gives 1
//   write_delay_ms=N       the first slow_writes writes (default 1) take N ms
//   read=fail              Read_USB gives 1
//   read=block             Read_USB blocks until Close_USB, then gives 1
//   read=hang              the first hang_reads reads (default 1) since the
//                          library was loaded sleep hang_ms (default 2000),
//                          whatever Close_USB does, then give 1
//   gap_ms=N               how long a read waits for more bytes (default 30)
//   read_wait=recv         each read is one blocking receive, of what has come
//                          (at least a byte, at most the size asked), as a
//                          driver's whose read blocks in the system until the
//                          device answers; Close_USB ends one in progress by
//                          shutting the socket down (POSIX; on Windows by
//                          closing it, once its wait for the read is over)
//   read_wait=select       a read waits for its first byte in selects of
//                          10 ms, then receives it: two calls where one does
// By default a read waits for its first byte in receives that each give up
// after 10 ms, so that Close_USB ends it within 10 ms; with read_wait=select
// likewise. Either then takes what follows within the gap.
// The settings are taken as they are at IsUsbConnected, once, so that a call
// looks nothing up and builds no text for a record that is off.
// Variants built without one export each: TEST_DRIVER_NO_WRITE,
// TEST_DRIVER_NO_READ, TEST_DRIVER_NO_IS_CONNECTED.
#ifdef _WIN32
// winsock2.h before windows.h, which would bring in the old socket header.
#include <winsock2.h>
//
#include <windows.h>
#include <ws2tcpip.h>
#define DRIVER_EXPORT extern "C"  // exported undecorated through the .def file
#define DRIVER_CALL __stdcall
using Socket = SOCKET;
constexpr Socket no_socket = INVALID_SOCKET;
#else
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>
#define DRIVER_EXPORT extern "C" __attribute__((visibility("default")))
#define DRIVER_CALL
using Socket = int;
constexpr Socket no_socket = -1;
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Millis = std::chrono::milliseconds;

struct Settings {
    std::map<std::string, std::string> values;
    std::string get(const std::string& key, const std::string& otherwise = {}) const {
        const auto it = values.find(key);
        return it == values.end() ? otherwise : it->second;
    }
    int number(const std::string& key, int otherwise) const {
        const std::string v = get(key);
        return v.empty() ? otherwise : std::atoi(v.c_str());
    }
};

// The settings as each call needs them.
struct Config {
    bool write_fails = false;
    int slow_writes = 1;
    int write_delay_ms = 0;
    enum class Read { socket, fail, block, hang } read = Read::socket;
    int hang_reads = 1;
    int hang_ms = 2000;
    int gap_ms = 30;
    bool one_recv = false;      // read_wait=recv
    bool select_first = false;  // read_wait=select
};

[[maybe_unused]] Config config_of(const Settings& s) {
    Config c;
    c.write_fails = s.get("write") == "fail";
    c.slow_writes = s.number("slow_writes", 1);
    c.write_delay_ms = s.number("write_delay_ms", 0);
    const std::string read = s.get("read");
    c.read = read == "fail"    ? Config::Read::fail
             : read == "block" ? Config::Read::block
             : read == "hang"  ? Config::Read::hang
                               : Config::Read::socket;
    c.hang_reads = s.number("hang_reads", 1);
    c.hang_ms = s.number("hang_ms", 2000);
    c.gap_ms = s.number("gap_ms", 30);
    c.one_recv = s.get("read_wait") == "recv";
    c.select_first = s.get("read_wait") == "select";
    return c;
}

struct Driver {
    std::mutex mutex;
    std::condition_variable changed;
    Settings settings;
    Config config;
    std::string record_path;
    std::atomic<bool> recording{false};  // a record path is set
    Socket socket = no_socket;
    int socket_users = 0;  // reads and writes on the socket right now
    bool closed = false;   // Close_USB has been called
    int writes = 0;
    int hung = 0;  // reads that hung, since the library was loaded
    // Reads that wait for Close_USB right now: the process may end under
    // them, and then the driver must not be freed.
    std::atomic<int> blocked{0};
};

// Made at the first call, freed when the library is unloaded (POSIX): kept
// until then, whatever else is torn down first.
Driver& driver() {
    static Driver* d = new Driver;
    return *d;
}

void close_socket(Socket s) {
#ifdef _WIN32
    closesocket(s);
#else
    close(s);
#endif
}

void marker() {}

// The folder of this library, with its last separator.
std::string own_folder() {
    std::string path;
#ifdef _WIN32
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&marker), &self);
    char name[MAX_PATH] = {};
    GetModuleFileNameA(self, name, MAX_PATH);
    path = name;
#else
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&marker), &info) != 0 && info.dli_fname != nullptr) path = info.dli_fname;
#endif
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

[[maybe_unused]] Settings read_settings() {
    Settings s;
    std::ifstream in(own_folder() + "test-driver.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) s.values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return s;
}

// Whether calls are recorded: when not, a call builds no line.
bool recording() { return driver().recording.load(std::memory_order_relaxed); }

void record(const std::string& line) {
    static std::mutex file_mutex;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(driver().mutex);
        path = driver().record_path;
    }
    if (path.empty()) return;
    std::lock_guard<std::mutex> lock(file_mutex);
    if (FILE* f = std::fopen(path.c_str(), "ab")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
    }
}

// A number as text. (std::to_string would bring in a symbol that the
// dynamic loader makes unique, and a library with one is never unloaded.)
std::string number_text(long long n) {
    char text[24];
    std::snprintf(text, sizeof text, "%lld", n);
    return text;
}

// A receive of the socket that gives up after `ms` with nothing.
[[maybe_unused]] void set_receive_limit(Socket s, int ms) {
#ifdef _WIN32
    const DWORD limit = static_cast<DWORD>(ms);
#else
    const timeval limit{ms / 1000, (ms % 1000) * 1000};
#endif
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit);
}

// Whether the last receive gave up for want of bytes (its limit passed).
[[maybe_unused]] bool receive_gave_up() {
#ifdef _WIN32
    const int e = WSAGetLastError();
    return e == WSAETIMEDOUT || e == WSAEWOULDBLOCK;
#else
    return errno == EAGAIN || errno == EWOULDBLOCK;
#endif
}

[[maybe_unused]] Socket connect_to(const std::string& where) {
    const std::size_t colon = where.rfind(':');
    if (colon == std::string::npos) return no_socket;
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return no_socket;
#endif
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(std::atoi(where.c_str() + colon + 1)));
    address.sin_addr.s_addr = inet_addr(where.substr(0, colon).c_str());
    const Socket s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == no_socket) return no_socket;
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close_socket(s);
        return no_socket;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return s;
}

// Waits at most `ms` for input: true when there is some.
bool readable(Socket s, int ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval t{ms / 1000, (ms % 1000) * 1000};
    return select(static_cast<int>(s + 1), &set, nullptr, nullptr, &t) > 0;
}

// Takes the socket for a read or a write; no socket once Close_USB came.
Socket use_socket() {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.closed || d.socket == no_socket) return no_socket;
    ++d.socket_users;
    return d.socket;
}

void done_with_socket() {
    Driver& d = driver();
    std::lock_guard<std::mutex> lock(d.mutex);
    --d.socket_users;
    d.changed.notify_all();
}

bool is_closed() {
    std::lock_guard<std::mutex> lock(driver().mutex);
    return driver().closed;
}

[[maybe_unused]] std::int32_t socket_read(std::uint8_t* buffer, std::int32_t size, std::int32_t* count,
                                          const Config& c) {
    const Socket s = use_socket();
    if (s == no_socket) return 1;
    const int gap_ms = c.gap_ms;
    if (c.one_recv) {
        const int n = size > 0 ? recv(s, reinterpret_cast<char*>(buffer), size, 0) : 0;
        done_with_socket();
        if (n < 0 || (n == 0 && size > 0)) return 1;
        *count = n;
        return 0;
    }
    std::int32_t got = 0;
    bool failed = false;
    bool more = true;  // what follows is to be received within the gap
    // The first bytes, however long they take (until Close_USB), then what
    // follows them within the gap.
    if (c.select_first || size == 0) {
        while (!readable(s, 10)) {
            if (is_closed()) {
                failed = true;
                break;
            }
        }
    } else {
        for (;;) {
            const int n = recv(s, reinterpret_cast<char*>(buffer), size, 0);
            if (n > 0) {
                got = n;
                more = got < size && readable(s, gap_ms);
                break;
            }
            if (n == 0 || !receive_gave_up() || is_closed()) {
                failed = true;
                break;
            }
        }
    }
    while (!failed && more && got < size) {
        const int n = recv(s, reinterpret_cast<char*>(buffer + got), size - got, 0);
        if (n <= 0) {
            failed = got == 0;
            break;
        }
        got += n;
        if (got < size && !readable(s, gap_ms)) break;
    }
    done_with_socket();
    if (failed) return 1;
    *count = got;
    return 0;
}

}  // namespace

#ifndef TEST_DRIVER_NO_IS_CONNECTED
DRIVER_EXPORT std::int32_t DRIVER_CALL IsUsbConnected(std::int32_t variant) {
    Driver& d = driver();
    Socket old = no_socket;
    std::string probe;
    bool connected;
    bool timed_receives;
    {
        std::unique_lock<std::mutex> lock(d.mutex);
        d.settings = read_settings();
        d.config = config_of(d.settings);
        d.record_path = d.settings.get("record");
        d.recording.store(!d.record_path.empty());
        d.closed = true;  // an earlier connection's reads and writes end
        d.changed.notify_all();
        d.changed.wait_for(lock, Millis(2000), [&] { return d.socket_users == 0; });
        old = d.socket;
        d.socket = no_socket;
        d.closed = false;
        d.writes = 0;
        probe = d.settings.get("probe");
        connected = d.settings.get("connected", "1") != "0";
        timed_receives = !d.config.one_recv && !d.config.select_first;
    }
    if (recording()) record("IsUsbConnected " + number_text(variant));
    if (old != no_socket) close_socket(old);
    if (!connected || probe.empty()) return 0;
    const Socket s = connect_to(probe);
    if (s == no_socket) return 0;
    if (timed_receives) set_receive_limit(s, 10);
    std::lock_guard<std::mutex> lock(d.mutex);
    d.socket = s;
    return 1;
}
#endif

#ifndef TEST_DRIVER_NO_WRITE
DRIVER_EXPORT std::int32_t DRIVER_CALL Write_USB(std::uint8_t* bytes, std::uint32_t count, std::uint32_t* written) {
    Driver& d = driver();
    int delay = 0;
    bool fail;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        ++d.writes;
        fail = d.config.write_fails;
        if (d.writes <= d.config.slow_writes) delay = d.config.write_delay_ms;
    }
    if (recording()) record("Write_USB " + number_text(count));
    if (fail) return 1;
    if (delay > 0) std::this_thread::sleep_for(Millis(delay));
    const Socket s = use_socket();
    if (s == no_socket) return 1;
    std::uint32_t sent = 0;
    while (sent < count) {
        const int n = send(s, reinterpret_cast<const char*>(bytes + sent), static_cast<int>(count - sent), 0);
        if (n <= 0) break;
        sent += static_cast<std::uint32_t>(n);
    }
    done_with_socket();
    *written = sent;
    return sent == count ? 0 : 1;
}
#endif

#ifndef TEST_DRIVER_NO_READ
DRIVER_EXPORT std::int32_t DRIVER_CALL Read_USB(std::uint8_t* buffer, std::int32_t size, std::int32_t* count) {
    Driver& d = driver();
    Config c;
    int hang_ms = 0;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        c = d.config;
        if (c.read == Config::Read::hang && d.hung < c.hang_reads) {
            ++d.hung;
            hang_ms = c.hang_ms;
        }
    }
    if (recording()) record("Read_USB " + number_text(size));
    if (c.read == Config::Read::fail) return 1;
    if (c.read == Config::Read::block) {
        std::unique_lock<std::mutex> lock(d.mutex);
        ++d.blocked;
        d.changed.wait(lock, [&] { return d.closed; });
        --d.blocked;
        lock.unlock();
        record("Read_USB ended by Close_USB");
        return 1;
    }
    if (hang_ms > 0) {
        std::this_thread::sleep_for(Millis(hang_ms));
        record("Read_USB hang over");
        return 1;
    }
    const std::int32_t r = socket_read(buffer, size, count, c);
    if (recording())
        record("Read_USB " + number_text(size) + (r == 0 ? " gave " + number_text(*count) : std::string(" failed")));
    return r;
}
#endif

DRIVER_EXPORT std::int32_t DRIVER_CALL Close_USB() {
    Driver& d = driver();
    if (recording()) record("Close_USB");
    Socket s;
    {
        std::unique_lock<std::mutex> lock(d.mutex);
        d.closed = true;
        d.changed.notify_all();
#ifndef _WIN32
        // A read that blocks in its receive ends when the socket is shut.
        if (d.config.one_recv && d.socket != no_socket && d.socket_users > 0) shutdown(d.socket, SHUT_RDWR);
#endif
        d.changed.wait_for(lock, Millis(2000), [&] { return d.socket_users == 0; });
        s = d.socket;
        d.socket = no_socket;
    }
    if (s != no_socket) close_socket(s);
    return 0;
}

// "unloaded" when the library is taken out of the process by its loader
// (not at the process's end).
#ifdef _WIN32
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_DETACH && reserved == nullptr) record("unloaded");
    return TRUE;
}
#else
__attribute__((destructor)) static void unloaded() {
    record("unloaded");
    // Unloaded with nothing inside it, it is freed; at the process's end a
    // read may still wait inside it, and it is left as it is.
    if (driver().blocked.load() == 0) delete &driver();
}
#endif
