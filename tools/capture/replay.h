// The probe of a recording: each connection in turn is answered from the next
// conversation of the capture. Every request (framed with the library's
// rules) is compared with the recorded one and answered with the reply
// recorded for it, optionally after the recorded delays; where the probe
// closed or reset the conversation, the replay does the same after the last
// reply.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "session.h"

namespace probelink::capture {

struct ReplayOptions {
    bool timing = false;                                       // wait as long as the probe took before each reply piece
    bool strict = false;                                       // end the replay at the first request that differs
    std::function<void(const std::string&)> report = nullptr;  // one line per event
};

// Reads a capture into the sessions a replay serves, one per TCP
// conversation. False, with a reason, for a capture that is not pcapng, is
// damaged, or holds no conversation with a request. A capture that ends
// inside a block is read up to it, and `cut_short` (when given) says where;
// it is empty for a whole capture.
bool load_sessions(const std::string& path, std::vector<Session>& sessions, std::vector<std::string>& comments,
                   std::string& error, std::string* cut_short = nullptr);

// A capture of a serial line (its comments say so): framed with the serial
// line's own requests, and replayed on a serial line.
bool is_serial_capture(const std::vector<std::string>& comments);
// A capture of a USB link (its comments say so): framed with a USB link's
// lengths; replayed on TCP, for the test driver library to reach.
bool is_usb_capture(const std::vector<std::string>& comments);

// Where the first request differs from the recorded one: the index of its
// first differing byte, or -1 when they are the same.
std::ptrdiff_t first_difference(const Bytes& recorded, const Bytes& received);

class Replay {
public:
    Replay(std::vector<Session> sessions, ReplayOptions options);
    ~Replay();
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;

    bool listen_tcp(const std::string& address, std::uint16_t port);
    std::uint16_t port() const { return port_; }
    // Serves the first session on a serial line (a pseudo-terminal pair or
    // a device; see probelink-sim's --serial). False, with a reason, when it cannot.
    bool open_serial(const std::string& path, std::string& error);
    const std::string& serial_name() const { return serial_name_; }

    // True once every recorded conversation has been served, or a strict
    // replay has met a difference.
    bool done() const { return done_; }
    int differences() const { return differences_; }
    void stop();

    // How far each recorded conversation was served, in the capture's order.
    struct Progress {
        bool begun = false;        // a connection (or the serial line's opener) took it
        std::size_t served = 0;    // requests answered from it
        std::size_t recorded = 0;  // requests it holds
        bool whole() const { return begun && served >= recorded; }
    };
    // Once stop() has returned: final.
    std::vector<Progress> progress() const;

private:
    struct Line;
    void serve_tcp();
    void serve_serial();
    // Serves one session on a line until its front-end ends it; false when a
    // strict replay met a difference.
    bool serve(Line& line, const Session& session, int number);
    void report(const std::string& text);
    void finished_one();

    std::vector<Session> sessions_;
    ReplayOptions options_;
    mutable std::mutex progress_mutex_;
    std::vector<Progress> progress_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::atomic<int> differences_{0};
    std::atomic<int> served_{0};
    SocketHandle listener_ = invalid_socket;
    std::uint16_t port_ = 0;
    int serial_fd_ = -1;
    int serial_keep_ = -1;
    std::string serial_name_;
    std::vector<std::thread> threads_;
};

}  // namespace probelink::capture
