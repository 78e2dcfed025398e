// The far end of a serial line that a test holds itself: natively a
// pseudo-terminal pair whose near end the library opens as COMn through
// PROBELINK_COMn; under Wine the probe's COM port of a pair that
// tests/wine/com_pair.sh joins (its numbers in PROBELINK_TEST_COM and
// PROBELINK_TEST_PEER_COM).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/serial_port.h"
#include "support/fake_link.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace probelink::testing {

#ifdef _WIN32
inline int number_from_environment(const char* name) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoi(text) : 0;
}
#endif

#ifndef _WIN32
// A pseudo-terminal pair whose far end the test holds itself, to see every
// byte and to make the device vanish.
class PtyPair {
public:
    PtyPair() {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
        name_ = ptsname(master_);
        termios t{};
        tcgetattr(master_, &t);
        cfmakeraw(&t);
        tcsetattr(master_, TCSANOW, &t);
    }
    ~PtyPair() { close_master(); }

    bool made() const { return !name_.empty(); }
    int master() const { return master_; }
    // The library finds it as COM<port>.
    void name_as(int port) const { setenv(("PROBELINK_COM" + std::to_string(port)).c_str(), name_.c_str(), 1); }

    // What comes until `quiet` passes without a byte.
    Bytes read_for(std::chrono::milliseconds quiet) {
        Bytes got;
        std::uint8_t buffer[4096];
        pollfd p{master_, POLLIN, 0};
        while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) break;
            got.insert(got.end(), buffer, buffer + n);
        }
        return got;
    }
    // Reads until what came ends with `tail`, at most `limit`.
    bool read_until(const std::string& tail, std::chrono::milliseconds limit) {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) return false;
            got.append(buffer, static_cast<std::size_t>(n));
            if (got.size() >= tail.size() && got.compare(got.size() - tail.size(), tail.size(), tail) == 0) return true;
        }
        return false;
    }
    void write(const std::string& text) const {
        if (::write(master_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ADD_FAILURE() << "write";
    }
    // The cable is pulled: the library's end hangs up.
    void close_master() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

private:
    int master_ = -1;
    std::string name_;
};
#endif

// The probe's end of the line, which the test reads and writes itself:
// natively the far end of a new pseudo-terminal pair, under Wine the probe's
// COM port of the pair that tests/wine/com_pair.sh joins.
class ProbeEnd {
public:
    // The port number through which the library reaches the line, or 0.
    int open() {
#ifdef _WIN32
        const int peer = number_from_environment("PROBELINK_TEST_PEER_COM");
        if (peer == 0) return 0;
        port_.open(peer, 115200, Parity::none, 8, StopBits::one, FlowControl::none, 1);
        return port_.is_open() ? number_from_environment("PROBELINK_TEST_COM") : 0;
#else
        if (!pty_.made()) return 0;
        pty_.name_as(5);
        return 5;
#endif
    }
    // Reads exactly `count` bytes, waiting at most `limit`.
    bool read(std::uint8_t* buffer, std::size_t count, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (std::size_t got = 0; got < count;) {
#ifdef _WIN32
            const int n = port_.read_for(buffer + got, static_cast<std::uint32_t>(count - got),
                                         static_cast<std::uint32_t>(count - got), deadline, port_.caller_transfer());
#else
            pollfd p{pty_.master(), POLLIN, 0};
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
            const ssize_t n = ::read(pty_.master(), buffer + got, count - got);
#endif
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    }
    bool write(const std::uint8_t* bytes, std::size_t count) {
#ifdef _WIN32
        std::uint32_t written = 0;
        if (port_.write(bytes, static_cast<std::uint32_t>(count), port_.write_transfer()) == 0 &&
            !port_.overlapped_result(port_.write_transfer(), written, true)) {
            return false;
        }
        return true;
#else
        return ::write(pty_.master(), bytes, count) == static_cast<ssize_t>(count);
#endif
    }

private:
#ifdef _WIN32
    SerialPort port_;
#else
    PtyPair pty_;
#endif
};

}  // namespace probelink::testing
