// probelink-sim's probe: it frames each request with the library's own length
// rules and answers with a reply of the reply length (marker, code, result 0,
// synthetic filler, check byte), as a probe must answer the library's special
// cases. Its framing follows the version the library has seen, as the
// library's own lengths do: none before the first "get_version". A request
// split inside the header bytes that its length depends on may be misframed. It listens on TCP and, where the platform
// has pseudo-terminals, on a serial line; and it can be told to misbehave.
#pragma once

#include <atomic>
#include <chrono>
#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

namespace probelink::sim {

using Bytes = std::vector<std::uint8_t>;

// What the chaos probe does with one request. Serial lines have no reset and
// no close: there both become "vanish".
enum class ChaosFault : std::uint8_t {
    none,              // answered at once, whole
    pieces,            // in pieces, with pauses, all within the library's wait
    late,              // whole, after the library's wait
    late_before_next,  // held back, and sent just ahead of the next request's reply
    too_long,          // whole, with bytes too many behind it
    short_lost,        // its head only; the rest never comes
    short_late,        // its head, and the rest after the library's wait
    silent,            // no reply at all
    reset,             // whole, then the connection is reset (TCP)
    close,             // whole, then the connection is closed (TCP)
    stop_reading,      // whole, then the probe reads nothing for a while
    vanish,            // its head, then TCP: a reset or a close; serial: the probe is gone for a while
    flood,             // more unsolicited bytes than the library's ring holds, ahead of the reply or behind it
    count
};
const char* chaos_fault_name(ChaosFault fault);

// How often the chaos probe does what, in percent of requests (the rest are
// answered at once, whole).
struct ChaosRates {
    int pieces = 12;
    int late = 1;
    int late_before_next = 2;
    int too_long = 6;
    int short_lost = 1;
    int short_late = 1;
    int silent = 1;
    int reset = 1;
    int close = 1;
    int stop_reading = 1;
    int vanish = 1;
    int flood = 3;
};

// What the chaos probe did with one request.
struct ChaosRecord {
    std::uint64_t number = 0;  // the probe's count of requests before it, on every line
    Bytes request;
    ChaosFault fault = ChaosFault::none;
    // The reply made for it. Every byte of it past the header but the check
    // byte carries the request's number, and none of them, nor the check
    // byte, is a frame marker.
    Bytes reply;
    bool whole = false;  // the reply was to go out whole (in time or not)
    std::string what;    // what the probe did, in words
};

struct SimOptions {
    std::uint32_t version = 0x00000002;   // 2.0.0: major, minor, patch from the low byte up
    std::chrono::milliseconds delay{0};   // before each reply
    std::vector<std::size_t> split = {};  // reply pieces end at these offsets
    std::chrono::milliseconds split_pause{0};
    std::set<std::uint8_t> silent = {};  // codes that get no reply
    int reset_after = 0;                 // TCP: reset the connection after replying to this many requests
    int close_after = 0;                 // TCP: close it in order after replying to this many
    // TCP: stop reading after replying to this many, keeping the connection
    // open: a probe whose input has stalled.
    int stop_reading_after = 0;
    // TCP: keep the connection open when the library ends its side, as a
    // hung or powered-off probe does (nothing answers the FIN).
    bool hold_open = false;
    // Serial: how long one byte takes on the line (0: no time at all). Each
    // request is answered only once its bytes would have crossed the line,
    // and each reply byte goes out when it would have: 86.8 us at 115200
    // baud with 8N1 (10 bits a byte).
    std::chrono::nanoseconds byte_time{0};
    // TCP: how long one byte takes on the probe's network link (0: no time
    // at all): 80 ns at 100 Mbit/s, 8 ns at 1 Gbit/s. A reply goes out in
    // segments of 1460 bytes, each once its bytes would have crossed the
    // link, so that it comes piece by piece as from a real probe. (Requests
    // are short, and are taken as they come.)
    std::chrono::nanoseconds link_byte_time{0};
    // Keep every request for requests(); a long run turns it off.
    bool keep_requests = true;
    // Chaos: with a seed other than 0 the probe misbehaves at random, by
    // ChaosRates, and keeps a record of what it did (chaos_records). The
    // same seed makes the same choices, request by request. A reply's
    // filler, and every byte it sends unasked, is no frame marker. "Late"
    // is this long after the request came, and a little more: the
    // library's wait on each link. The probe's other times are in
    // proportion to it.
    std::uint64_t chaos_seed = 0;
    ChaosRates chaos_rates{};
    std::chrono::milliseconds chaos_tcp_wait{3000};
    std::chrono::milliseconds chaos_serial_wait{6000};
    // One line for each thing received; null for none.
    std::function<void(const std::string&)> report = nullptr;
};

// "2.0.0" into the version word; false when it does not parse.
bool parse_version(const std::string& text, std::uint32_t& version);
std::string version_text(std::uint32_t version);
// A command code in hex ("32", "0xD6"); false when it is not one byte of hex.
bool parse_command_code(const std::string& text, std::uint8_t& code);

class VirtualProbe {
public:
    explicit VirtualProbe(SimOptions options = {});
    ~VirtualProbe();
    VirtualProbe(const VirtualProbe&) = delete;
    VirtualProbe& operator=(const VirtualProbe&) = delete;

    // Listens on `address` (dotted, resolved) at `port` (0: a free one).
    bool listen_tcp(const std::string& address, std::uint16_t port);
    std::uint16_t port() const { return port_; }
    // The library's connect text for this probe on loopback.
    std::string connect_text() const;

    // Serves a serial line: the device at `path`, or with an empty path one
    // end of a new pseudo-terminal pair, whose other end's name serial_name()
    // gives. False, with a reason in `error`, when it cannot.
    bool open_serial(const std::string& path, std::string& error);
    const std::string& serial_name() const { return serial_name_; }

    void stop();

    std::vector<Bytes> requests();
    int close_bytes();  // single 0x01 bytes of a disconnect
    int held();         // connections kept open, unread (hold_open, stop_reading_after)
    bool wait_for_ended(int n, std::chrono::milliseconds limit);
    // Waits until every TCP connection accepted has ended.
    bool wait_for_idle(std::chrono::milliseconds limit);

    // Chaos: the records of requests numbered `from` on (the last 256 are
    // kept), the number the next request will get, and how often each
    // fault has been done.
    std::vector<ChaosRecord> chaos_records(std::uint64_t from);
    std::uint64_t chaos_next_number();
    std::array<long, static_cast<std::size_t>(ChaosFault::count)> chaos_counts();

private:
    struct Line;  // one connection or serial line being served
    void serve_tcp();
    void serve_serial();
    bool take(Line& line, Bytes& input);
    // Keeps a connection open, unread, until the probe stops; false.
    bool hold(Line& line);
    void reply(Line& line, std::uint8_t code, std::int32_t length);
    // Chaos: answers (or not) one request by the seed; false when the
    // connection has been closed or reset.
    bool chaos_answer(Line& line, const Bytes& request, std::uint8_t code, std::int32_t length);
    void chaos_send(Line& line, const Bytes& bytes, std::size_t from, std::size_t to);
    void pause_until(std::chrono::steady_clock::time_point t);
    void report(const std::string& text);

    SimOptions options_;
    // The version the library has been told, which its length rules follow:
    // none until the first "get_version" reply, then options_.version.
    std::atomic<std::uint32_t> reported_version_{0};
    std::atomic<bool> stop_{false};
    SocketHandle listener_ = invalid_socket;
    std::uint16_t port_ = 0;
    int serial_fd_ = -1;
    int serial_keep_ = -1;  // the far end of a pseudo-terminal, kept open
    std::string serial_name_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Bytes> requests_;
    int close_bytes_ = 0;
    int ended_ = 0;
    int accepted_ = 0;
    std::uint64_t chaos_state_ = 0;  // the chaos generator, drawn by the serving thread only
    std::uint64_t chaos_number_ = 0;
    std::deque<ChaosRecord> chaos_records_;
    std::array<long, static_cast<std::size_t>(ChaosFault::count)> chaos_counts_{};
    std::vector<std::thread> threads_;
    std::vector<SocketHandle> held_;  // connections kept open, unread
};

}  // namespace probelink::sim
