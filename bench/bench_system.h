// What the benchmark needs from the system besides sockets: the process's CPU
// time, its own path, a peer process of its own, a count of heap
// allocations, the environment, a plain serial port, and a probelink-serve of
// its own.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>

namespace bench {

// CPU time (user and system, every thread) the process has used, in
// nanoseconds.
std::int64_t process_cpu_ns();

// The path of the running program.
std::string program_path();

// This program started again in peer mode (see peer.h), its stdin a pipe
// whose end stops it. Natively only; on Windows start() fails and the peer is
// started outside (scripts/bench.sh starts the native one).
class PeerProcess {
public:
    PeerProcess() = default;
    ~PeerProcess() { stop(); }
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    // Starts it and reads the two ports it listens on; false with `error` set
    // when it could not.
    bool start(std::uint16_t& answer_port, std::uint16_t& hold_port, std::string& error);
    // Closes its stdin and waits for it to end.
    void stop();

private:
    std::intptr_t process_ = -1;
    int stdin_pipe_ = -1;
};

// Heap allocations. Natively every malloc, calloc and realloc of the process
// (operator new of the C++ runtime calls malloc, so each new counts too); on
// Windows the calls that the loaded library makes to the C runtime's malloc,
// calloc and realloc (the DLL carries its own C++ runtime, whose operator new
// calls malloc there).
//
// Starts counting for `library` (a handle from library_load); false when it
// cannot be counted.
bool allocation_counting_start(void* library);
std::uint64_t allocation_count();

// Sets an environment variable of the process, where the loaded library
// reads it.
void set_environment(const char* name, const char* value);

// Makes one system call that a trace of the process shows with `text` in it
// and that does nothing else: natively a look at the path "/`text`" (which
// does not exist), under Windows a named event made and closed at once (one
// request of each to the Wine server). It marks a place in the trace.
void trace_mark(const char* text);

// The floor of a serial exchange: the device opened by name for plain
// blocking reads and writes. Opened for one round at a time, since the
// library's connection and this one take turns on the same port.
class PlainSerial {
public:
    PlainSerial() = default;
    ~PlainSerial() { close(); }
    PlainSerial(const PlainSerial&) = delete;
    PlainSerial& operator=(const PlainSerial&) = delete;

    // Opens `device` in raw mode at 115200 baud; false with `error` set.
    bool open(const std::string& device, std::string& error);
    // Writes the request, then reads until `reply_length` bytes came (each
    // read gives up after 2 s without a byte); false when that failed.
    bool exchange(const std::uint8_t* packet, int send_length, std::uint8_t* reply, int reply_length);
    void close();

private:
    std::intptr_t device_ = -1;
};

// probelink-serve (`program`) started by this program on a loopback port of
// its own, serving the USB driver library at the full path `driver`; its
// standard output goes into the file `output`, its standard error into
// `log`. Ended by stop() or with this object (natively also when this
// program dies first; on Windows through a job that ends with it).
class ServeProcess {
public:
    ServeProcess() = default;
    ~ServeProcess() { stop(); }
    ServeProcess(const ServeProcess&) = delete;
    ServeProcess& operator=(const ServeProcess&) = delete;

    // Starts it and waits (10 s at most) for the port in its first line,
    // "probelink-serve: serving the USB driver on 127.0.0.1:PORT"; false with
    // `error` set when it could not.
    bool start(const std::string& program, const std::string& driver, const std::string& output,
               const std::string& log, std::uint16_t& port, std::string& error);
    void stop();

private:
    std::intptr_t process_ = -1;
    std::intptr_t job_ = -1;
};

// The port in probelink-serve's first line, once `text` holds it whole; 0
// before.
inline std::uint16_t served_port(const std::string& text) {
    const std::string mark = "serving the USB driver on 127.0.0.1:";
    const std::size_t at = text.find(mark);
    if (at == std::string::npos || text.find('\n', at) == std::string::npos) return 0;
    const long port = std::strtol(text.c_str() + at + mark.size(), nullptr, 10);
    return port > 0 && port < 65536 ? static_cast<std::uint16_t>(port) : 0;
}

}  // namespace bench
