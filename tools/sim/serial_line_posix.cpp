#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serial_line.h"

namespace probelink::sim {
namespace {

constexpr int stop_slice_ms = 10;  // how soon a write waiting for room sees a stop

void make_raw(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
}

}  // namespace

int serial_line_open(const std::string& path, std::string& name, int& keep, std::string& error) {
    keep = -1;
    if (!path.empty()) {
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            error = path + ": " + std::strerror(errno);
            return -1;
        }
        make_raw(fd);
        name = path;
        return fd;
    }
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname(master) == nullptr) {
        error = std::string("no pseudo-terminal: ") + std::strerror(errno);
        if (master >= 0) ::close(master);
        return -1;
    }
    name = ::ptsname(master);
    // Holding the far end open keeps the line up between the library's
    // connects, and lets it be put in raw mode before anyone opens it.
    keep = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (keep >= 0) make_raw(keep);
    make_raw(master);
    return master;
}

int serial_line_wait(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0) return errno == EINTR ? 0 : -1;
    return r > 0 ? 1 : 0;
}

int serial_line_read(int fd, std::uint8_t* buffer, int size) {
    const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(size));
    return n < 0 && (errno == EINTR || errno == EAGAIN) ? 0 : static_cast<int>(n);
}

int serial_line_write(int fd, const std::uint8_t* bytes, int count, const std::atomic<bool>* stop) {
    if (stop == nullptr) return static_cast<int>(::write(fd, bytes, static_cast<std::size_t>(count)));
    // Non-blocking from here on (reads take EAGAIN as nothing yet), so that
    // a line whose far side does not read never holds the write past a stop.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int written = 0;
    while (written < count && !*stop) {
        const ssize_t n = ::write(fd, bytes + written, static_cast<std::size_t>(count - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return written > 0 ? written : -1;
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, stop_slice_ms) < 0 && errno != EINTR) return written > 0 ? written : -1;
    }
    return written;
}

void serial_line_close(int fd) {
    if (fd >= 0) ::close(fd);
}

std::string serial_line_for_library(const std::string& path, const std::string& name, std::uint32_t baud) {
    if (path.empty()) {
        return "for the library: PROBELINK_COM1=" + name + " and the connect text \"COM1," + std::to_string(baud) +
               "\"";
    }
    return "for the library: the other end of the line (" + name +
           " is this end), as PROBELINK_COMn with the connect text \"COMn," + std::to_string(baud) + "\"";
}

}  // namespace probelink::sim
