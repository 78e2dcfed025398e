/*
 * Serves the benchmark on Linux through glibc, /proc and POSIX calls. The program's own malloc,
 * calloc and realloc add to one atomic before they hand the call to glibc, so the count runs from
 * the start of the process. The two process classes keep a child's pid, with -1 for none: start()
 * learns the ports from the child's output, and stop() makes it end and reaps it. The serial class
 * holds one descriptor between open() and close().
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_system.h"

extern char** environ;

// glibc's own allocator under its second names: the counting malloc below
// hands every call on to it.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* block, std::size_t size);
void __libc_free(void* block);
}

namespace {
// Set at compile time, so a malloc made before any constructor runs finds it ready. Relaxed order
// is enough, as the count guards no other data.
std::atomic<std::uint64_t> allocations{0};
}

// The program's malloc family takes the place of libc's for the whole process,
// the loaded library and the C++ runtime included.
extern "C" {
// Nothing in here may allocate, as that would come back into this function.
void* malloc(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(count, size);
}
void* realloc(void* block, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return __libc_realloc(block, size);
}
void free(void* block) { __libc_free(block); }
}

namespace bench {

std::int64_t process_cpu_ns() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Seconds and microseconds to nanoseconds: 1 s and 250000 us give 1000000000 + 250000000 =
    // 1250000000.
    auto ns = [](timeval t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_usec * 1000; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

std::string program_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

bool PeerProcess::start(std::uint16_t& answer_port, std::uint16_t& hold_port, std::string& error) {
    int to_peer[2];
    int from_peer[2];
    // Close-on-exec keeps the original pipe ends out of the child; a copy of the write end there
    // would keep its stdin from ever reaching end of file.
    if (pipe2(to_peer, O_CLOEXEC) != 0) {
        error = "pipe failed";
        return false;
    }
    if (pipe2(from_peer, O_CLOEXEC) != 0) {
        close(to_peer[0]);
        close(to_peer[1]);
        error = "pipe failed";
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_peer[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_peer[1], 1);
    const std::string path = program_path();
    char peer_flag[] = "--peer";
    char stdin_flag[] = "--until-stdin-closes";
    char* argv[] = {const_cast<char*>(path.c_str()), peer_flag, stdin_flag, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here, so that reading from_peer meets end of file if the child
    // dies without writing.
    close(to_peer[0]);
    close(from_peer[1]);
    if (spawned != 0) {
        close(to_peer[1]);
        close(from_peer[0]);
        error = "could not start " + path;
        return false;
    }
    // Stored before the ports are read, so that stop() can end a child that says something else.
    process_ = pid;
    stdin_pipe_ = to_peer[1];

    FILE* out = fdopen(from_peer[0], "r");
    unsigned a = 0;
    unsigned h = 0;
    const bool read = out != nullptr && std::fscanf(out, "ports %u %u", &a, &h) == 2;
    // fclose closes the descriptor too; it is left to close by hand only when fdopen failed.
    if (out != nullptr) {
        std::fclose(out);
    } else {
        close(from_peer[0]);
    }
    if (!read) {
        error = "the peer did not say its ports";
        stop();
        return false;
    }
    answer_port = static_cast<std::uint16_t>(a);
    hold_port = static_cast<std::uint16_t>(h);
    return true;
}

void PeerProcess::stop() {
    if (process_ < 0) return;
    // The closed pipe is what tells the peer to end, so this has to come before the wait, which
    // would otherwise block.
    close(stdin_pipe_);
    stdin_pipe_ = -1;
    int status = 0;
    waitpid(static_cast<pid_t>(process_), &status, 0);
    process_ = -1;
}

// Nothing to switch on: the counting malloc is in place from the start. A stretch of code is
// therefore measured as the difference of two readings.
bool allocation_counting_start(void*) { return true; }

std::uint64_t allocation_count() { return allocations.load(std::memory_order_relaxed); }

}  // namespace bench

namespace bench {

void set_environment(const char* name, const char* value) { setenv(name, value, 1); }

void trace_mark(const char* text) { ::access((std::string("/") + text).c_str(), F_OK); }

bool PlainSerial::open(const std::string& device, std::string& error) {
    close();
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        error = device + ": " + std::strerror(errno);
        return false;
    }
    // Raw; a read returns as soon as a byte is there, or after 2 s with none.
    termios t{};
    // A device that is no terminal keeps its settings and is used as it is.
    if (tcgetattr(fd, &t) == 0) {
        cfmakeraw(&t);
        cfsetspeed(&t, B115200);
        t.c_cflag |= CREAD | CLOCAL;
        // VTIME counts tenths of a second, so 20 is 2 s. With VMIN at 0 a timeout shows as a read
        // of 0 bytes, which exchange() takes as failure.
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 20;
        tcsetattr(fd, TCSANOW, &t);
    }
    // Drops bytes left over from the port's earlier use, which would be taken for the start of a
    // reply.
    tcflush(fd, TCIOFLUSH);
    device_ = fd;
    return true;
}

bool PlainSerial::exchange(const std::uint8_t* packet, int send_length, std::uint8_t* reply, int reply_length) {
    const int fd = static_cast<int>(device_);
    // write may take only part of the request, and the loop goes on from there. A call broken off
    // by a signal is made again.
    for (int sent = 0; sent < send_length;) {
        const ssize_t n = ::write(fd, packet + sent, static_cast<std::size_t>(send_length - sent));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<int>(n);
    }
    for (int got = 0; got < reply_length;) {
        const ssize_t n = ::read(fd, reply + got, static_cast<std::size_t>(reply_length - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<int>(n);
    }
    return true;
}

void PlainSerial::close() {
    if (device_ >= 0) ::close(static_cast<int>(device_));
    device_ = -1;
}

}  // namespace bench

namespace bench {

namespace {

// Reads the file anew from its start; one that cannot be opened gives an empty text, in which
// served_port() finds no port.
std::string file_text(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char chunk[512];
        std::size_t n = 0;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
        std::fclose(f);
    }
    return text;
}

}  // namespace

bool ServeProcess::start(const std::string& program, const std::string& driver, const std::string& output,
                         const std::string& log, std::uint16_t& port, std::string& error) {
    stop();
    // Everything the child needs is made before the fork: after it, in a
    // process of several threads, only the plainest calls are safe.
    const std::string driver_setting = "PROBELINK_USB_DRIVER=" + driver;
    std::vector<char*> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        // The 21 characters reach through the '=', so a variable whose name merely starts alike is
        // kept. The old entry is left out because a lookup could find it before the new one.
        if (std::strncmp(*e, "PROBELINK_USB_DRIVER=", 21) != 0) environment.push_back(*e);
    }
    environment.push_back(const_cast<char*>(driver_setting.c_str()));
    environment.push_back(nullptr);
    char listen_flag[] = "--listen";
    // Port 0 lets the kernel pick a free port; the child's first line tells which.
    char listen_address[] = "127.0.0.1:0";
    char* argv[] = {const_cast<char*>(program.c_str()), listen_flag, listen_address, nullptr};
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid == 0) {
        // Ended with the benchmark, however it ends.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent may have died before prctl took effect, and then no signal would come; a
        // changed parent pid shows it.
        if (getppid() != parent) _exit(127);
        const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int none = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || none < 0) _exit(127);
        dup2(none, 0);
        dup2(out, 1);
        dup2(err, 2);
        execve(program.c_str(), argv, environment.data());
        _exit(127);
    }
    if (pid < 0) {
        error = "could not start " + program;
        return false;
    }
    process_ = pid;
    for (int i = 0; i < 500; ++i) {
        port = served_port(file_text(output));
        if (port != 0) return true;
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            // waitpid has reaped the child, so its pid may go to another process; stop() must not
            // signal it.
            process_ = -1;
            error = program + " ended before it served: " + file_text(log);
            return false;
        }
        usleep(20'000);
    }
    error = program + " did not say its port within 10 s: " + file_text(log);
    stop();
    return false;
}

void ServeProcess::stop() {
    if (process_ < 0) return;
    kill(static_cast<pid_t>(process_), SIGTERM);
    int status = 0;
    // Reaps the child, so that no zombie is left behind.
    waitpid(static_cast<pid_t>(process_), &status, 0);
    process_ = -1;
}

}  // namespace bench
