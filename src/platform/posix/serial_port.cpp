// The serial port on POSIX: a terminal device, non-blocking, read through
// poll on the device and on a stop pipe. Reads and writes are made whole
// inside wait and overlapped_result; read and write only start them.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/clock.h"
#include "platform/posix/serial_termios.h"

namespace probelink {

struct SerialTransfer::Record {
    bool reading = false;
    bool on_its_way = false;
    bool failed = false;
    std::uint8_t* destination = nullptr;   // read
    const std::uint8_t* source = nullptr;  // write
    std::uint32_t count = 0;               // asked for
    std::uint32_t done = 0;                // read or handed over so far
};

SerialTransfer::SerialTransfer() : record_(new Record) {}
SerialTransfer::~SerialTransfer() = default;
bool SerialTransfer::made() const { return record_ != nullptr; }

namespace {

constexpr int read_interval_ms = 100;

struct Rate {
    std::uint32_t baud;
    speed_t code;
};
constexpr Rate standard_rates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

int fd_of(std::intptr_t h) { return static_cast<int>(h); }

std::string device_path(std::int32_t number) {
    char name[40];
    std::snprintf(name, sizeof name, "PROBELINK_COM%d", static_cast<int>(number));
    const char* given = std::getenv(name);
    if (given != nullptr && given[0] != '\0') return given;
    std::snprintf(name, sizeof name, "/dev/ttyS%lld", static_cast<long long>(number) - 1);
    return name;
}

// Raw mode always; the line settings only when termios can have them and
// the device takes them all, else the device's own.
void set_up_line(int fd, std::uint32_t baud, Parity parity, std::uint32_t data_bits, StopBits stop_bits,
                 FlowControl flow) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;  // not a terminal: nothing to set
    make_raw(t);
    termios line = t;
    bool other_rate = false;
    const bool taken = change_termios(line, baud, parity, data_bits, stop_bits, flow, other_rate) &&
                       tcsetattr(fd, TCSANOW, &line) == 0 && (!other_rate || set_other_rate(fd, baud));
    if (!taken) tcsetattr(fd, TCSANOW, &t);
    const int dtr = TIOCM_DTR;
    ioctl(fd, TIOCMBIS, &dtr);  // no modem lines on a pseudo-terminal: ignored
}

// poll, again after a signal. -1 only on a real failure.
int poll_for(pollfd* fds, nfds_t n, int timeout_ms) {
    int r;
    do {
        r = ::poll(fds, n, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Takes one signal of the stop: one wait is released by each.
void take_stop(int fd) {
    std::uint8_t b;
    while (::read(fd, &b, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace

void make_raw(termios& t) {
    t.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | INPCK | IUCLC | IMAXBEL);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ECHOE | ECHOK | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

speed_t standard_rate(std::uint32_t baud) {
    for (const Rate& r : standard_rates) {
        if (r.baud == baud) return r.code;
    }
    return B0;
}

bool change_termios(termios& t, std::uint32_t baud, Parity parity, std::uint32_t data_bits, StopBits stop_bits,
                    FlowControl flow, bool& other_rate) {
    constexpr tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    const std::uint32_t bits = data_bits & 0xFF;
    if (baud == 0 || bits < 5 || bits > 8) return false;

    const speed_t code = standard_rate(baud);
    other_rate = code == B0;
    if (!other_rate) {
        cfsetispeed(&t, code);
        cfsetospeed(&t, code);
    }
    t.c_cflag = (t.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | sizes[bits - 5];

    constexpr tcflag_t parity_bits = PARENB | PARODD | CMSPAR;
    switch (parity) {
        case Parity::none:
            t.c_cflag &= ~parity_bits;
            break;
        case Parity::even:
            t.c_cflag = (t.c_cflag & ~parity_bits) | PARENB;
            break;
        case Parity::odd:
            t.c_cflag = (t.c_cflag & ~parity_bits) | PARENB | PARODD;
            break;
        case Parity::mark:
            t.c_cflag = (t.c_cflag & ~parity_bits) | PARENB | PARODD | CMSPAR;
            break;
        case Parity::space:
            t.c_cflag = (t.c_cflag & ~parity_bits) | PARENB | CMSPAR;
            break;
    }

    switch (stop_bits) {
        case StopBits::one:
            t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
            break;
        case StopBits::one_and_half:
        case StopBits::two:
            t.c_cflag |= CSTOPB;
            break;
    }

    constexpr tcflag_t software_flow = IXON | IXOFF | IXANY;
    switch (flow) {
        case FlowControl::none:
        case FlowControl::dsr_rts:
        case FlowControl::dsr_dtr:
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
            t.c_iflag &= ~software_flow;
            break;
        case FlowControl::cts_rts:
        case FlowControl::cts_dtr:
            t.c_cflag |= CRTSCTS;
            t.c_iflag &= ~software_flow;
            break;
        case FlowControl::xon_xoff:
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
            t.c_iflag = (t.c_iflag & ~software_flow) | IXON | IXOFF;
            t.c_cc[VSTART] = 0x11;
            t.c_cc[VSTOP] = 0x13;
            break;
    }
    return true;
}

SerialPort::SerialPort() = default;
SerialPort::~SerialPort() { close(); }

void SerialPort::open(std::int32_t number, std::uint32_t baud, Parity parity, std::uint32_t data_bits,
                      StopBits stop_bits, FlowControl flow, std::int32_t overlapped) {
    const std::string path = device_path(number);
    auto transfer = std::make_unique<SerialTransfer>();  // nothing that can fail after the device is open
    auto writes = std::make_unique<SerialTransfer>();
    auto callers = std::make_unique<SerialTransfer>();
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    // Only a device is a port: a file or a pipe (whose writes could raise
    // SIGPIPE) is not. Held elsewhere: refused, as an open without sharing
    // is on Windows.
    struct stat about {};
    int exclusive = 0;
    if (fstat(fd, &about) != 0 || !S_ISCHR(about.st_mode) ||
        (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0)) {
        ::close(fd);
        return;
    }
    int pipe_ends[2];
    if (::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        ::close(fd);
        return;
    }
    ioctl(fd, TIOCEXCL);  // not a terminal: no exclusive mode, and no settings either
    device_ = fd;
    overlapped_ = overlapped;
    stop_event_ = pipe_ends[0];
    stop_waker_ = pipe_ends[1];
    read_ = std::move(transfer);
    write_ = std::move(writes);
    caller_ = std::move(callers);
    set_up_line(fd, baud, parity, data_bits, stop_bits, flow);
    rate_ = device_rate(fd);
}

bool SerialPort::is_open() const { return device_ != none; }

SerialTransfer& SerialPort::read_transfer() { return *read_; }
SerialTransfer& SerialPort::write_transfer() { return *write_; }
SerialTransfer& SerialPort::caller_transfer() { return *caller_; }

// The bytes are read inside wait, on the reading thread: a read stopped on
// its way has nothing left with the device.
bool SerialPort::cancel_read(SerialTransfer& transfer, std::uint32_t& count) {
    SerialTransfer::Record& r = *transfer.record_;
    r.on_its_way = false;
    count = r.done;
    return true;
}

int SerialPort::take_queued(std::uint8_t* buffer, std::uint32_t most, SerialTransfer&) {
    if (device_ == none) return -1;
    if (most == 0) return 0;
    for (;;) {
        const ssize_t n = ::read(fd_of(device_), buffer, most);
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return 0;
        return -1;  // end of file, an I/O error: the device has gone
    }
}

int SerialPort::read_for(std::uint8_t* buffer, std::uint32_t least, std::uint32_t most, Clock::time_point deadline,
                         SerialTransfer& transfer) {
    least = std::min(least, most);
    std::uint32_t got = 0;
    for (;;) {
        const int n = take_queued(buffer + got, most - got, transfer);
        if (n < 0) return got > 0 ? static_cast<int>(got) : -1;
        got += static_cast<std::uint32_t>(n);
        if (got >= least || got == most) break;
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) break;
        pollfd p{fd_of(device_), POLLIN, 0};
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        if (poll_for(&p, 1, ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms)) < 0) {
            return got > 0 ? static_cast<int>(got) : -1;
        }
    }
    return static_cast<int>(got);
}

int SerialPort::read(std::uint8_t* buffer, std::uint32_t count, SerialTransfer& transfer) {
    if (device_ == none) return -1;
    SerialTransfer::Record& r = *transfer.record_;
    r = SerialTransfer::Record{};
    r.reading = true;
    r.destination = buffer;
    r.count = count;
    r.on_its_way = count > 0;
    return 0;
}

int SerialPort::write(const std::uint8_t* bytes, std::uint32_t count, SerialTransfer& transfer) {
    SerialTransfer::Record& r = *transfer.record_;
    r = SerialTransfer::Record{};
    r.source = bytes;
    r.count = count;
    if (device_ == none) {
        r.failed = true;
        return 0;
    }
    while (r.done < count) {
        const ssize_t n = ::write(fd_of(device_), bytes + r.done, count - r.done);
        if (n > 0) {
            r.done += static_cast<std::uint32_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            // Could not take every byte without waiting: on its way. Any
            // other failure ends the write here.
            r.on_its_way = n < 0 && errno == EAGAIN;
            r.failed = !r.on_its_way;
            return 0;
        }
    }
    return 1;
}

bool SerialPort::overlapped_result(SerialTransfer& transfer, std::uint32_t& count, bool wait) {
    SerialTransfer::Record& r = *transfer.record_;
    if (r.on_its_way && !r.reading && wait) {
        const Clock::time_point end = deadline_after(write_wait_limit(r.count - r.done, rate_));
        while (r.done < r.count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd p{fd_of(device_), POLLOUT, 0};
            if (left <= 0 || poll_for(&p, 1, static_cast<int>(left) + 1) <= 0 ||
                (p.revents & (POLLERR | POLLHUP | POLLNVAL))) {
                r.failed = true;
                break;
            }
            const ssize_t n = ::write(fd_of(device_), r.source + r.done, r.count - r.done);
            if (n > 0) {
                r.done += static_cast<std::uint32_t>(n);
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                r.failed = true;
                break;
            }
        }
        r.on_its_way = false;
    }
    count = r.done;
    if (r.on_its_way) return false;
    return !r.failed;
}

SerialPort::StopHandle SerialPort::stop_handle() const { return stop_event_; }

SerialWait SerialPort::wait(StopHandle stop, SerialTransfer& transfer) {
    SerialTransfer::Record& r = *transfer.record_;
    if (!r.on_its_way) return SerialWait::ended;
    pollfd fds[2] = {{fd_of(stop), POLLIN, 0}, {fd_of(device_), POLLIN, 0}};
    int timeout = -1;  // the first byte is waited for without limit
    for (;;) {
        const int ready = poll_for(fds, 2, timeout);
        if (ready < 0) {
            r.on_its_way = false;
            if (r.done > 0) return SerialWait::ended;
            return SerialWait::failed;
        }
        if (fds[0].revents != 0) {
            take_stop(fd_of(stop));
            return SerialWait::stopped;
        }
        if (ready == 0) break;  // more than 100 ms without a further byte
        const short events = fds[1].revents;
        const ssize_t n = ::read(fd_of(device_), r.destination + r.done, r.count - r.done);
        if (n > 0) {
            r.done += static_cast<std::uint32_t>(n);
            if (r.done == r.count) break;
            timeout = read_interval_ms;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR) && (events & (POLLHUP | POLLERR | POLLNVAL)) == 0) continue;
        // End of file, an I/O error or a hang-up: the device has gone (a
        // pseudo-terminal whose far end closed, an unplugged adapter). What
        // came before is delivered; a read that got nothing fails.
        r.failed = r.done == 0;
        break;
    }
    r.on_its_way = false;
    return SerialWait::ended;
}

void SerialPort::stop() {
    if (stop_waker_ == none) return;
    const std::uint8_t b = 1;
    while (::write(fd_of(stop_waker_), &b, 1) < 0 && errno == EINTR) {
    }
}

void SerialPort::close_device() {
    if (device_ == none) return;
    ioctl(fd_of(device_), TIOCNXCL);  // the device may stay open elsewhere: let the next opener in
    ::close(fd_of(device_));
    device_ = none;
    overlapped_ = 0;
}

void SerialPort::close() {
    if (stop_event_ != none) {
        stop();
        close_device();
        ::close(fd_of(stop_event_));
        ::close(fd_of(stop_waker_));
    }
    stop_event_ = none;
    stop_waker_ = none;
}

}  // namespace probelink
