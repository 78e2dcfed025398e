#include "virtual_probe.h"

#include <algorithm>
#include <cstdio>

#include "entry/exchange_rules.h"
#include "packet/command_table.h"
#include "packet/packet.h"
#include "serial_line.h"
#include "state/link_state.h"

namespace probelink::sim {
namespace {

constexpr char service_line[] = "/home/drovant\n";
constexpr std::size_t service_line_length = sizeof service_line - 1;
constexpr std::uint8_t close_byte = 0x01;
constexpr std::uint8_t escape_byte = 0x1B;
constexpr int poll_ms = 20;

std::string hex(std::uint8_t b) {
    char s[8];
    std::snprintf(s, sizeof s, "0x%02X", b);
    return s;
}

// Waits until `t` closely: a sleep is late by up to a timer's slack (50 us
// on Linux, a millisecond or more on Windows), far more than a byte's time
// at a real rate, so the last stretch is waited awake.
void wait_until(std::chrono::steady_clock::time_point t) {
    using namespace std::chrono;
    for (auto now = steady_clock::now(); now < t; now = steady_clock::now()) {
        if (t - now > milliseconds(3)) {
            std::this_thread::sleep_for(milliseconds(1));
        } else {
            std::this_thread::yield();
        }
    }
}

}  // namespace

struct VirtualProbe::Line {
    bool serial = false;
    SocketHandle socket = invalid_socket;
    int fd = -1;
    int replied = 0;
    std::chrono::nanoseconds byte_time{0};       // serial pacing, 0 for none
    std::chrono::nanoseconds link_byte_time{0};  // TCP pacing, 0 for none

    void send(const std::uint8_t* bytes, std::size_t count) const {
        if (!serial && link_byte_time.count() > 0) {
            constexpr std::size_t segment = 1460;  // an Ethernet frame's TCP payload
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t done = 0; done < count;) {
                const std::size_t n = std::min(segment, count - done);
                wait_until(start + link_byte_time * static_cast<long long>(done + n));
                SocketError error;
                if (!send_all(bytes + done, n, error)) return;
                done += n;
            }
            return;
        }
        if (serial && byte_time.count() > 0) {
            // Each byte leaves when the one before it has crossed the line;
            // a late wake-up is made up by the bytes after it.
            const auto start = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < count; ++i) {
                wait_until(start + byte_time * static_cast<long long>(i + 1));
                if (serial_line_write(fd, bytes + i, 1) != 1) return;
            }
            return;
        }
        SocketError error;
        send_all(bytes, count, error);
    }

    bool send_all(const std::uint8_t* bytes, std::size_t count, SocketError& error) const {
        while (count > 0) {
            const int n = serial ? serial_line_write(fd, bytes, static_cast<int>(count))
                                 : socket_send(socket, bytes, static_cast<int>(count), error);
            if (n <= 0) return false;
            bytes += n;
            count -= static_cast<std::size_t>(n);
        }
        return true;
    }
};

bool parse_version(const std::string& text, std::uint32_t& version) {
    unsigned parts[3];
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &parts[0], &parts[1], &parts[2], &tail) != 3) return false;
    if (parts[0] > 255 || parts[1] > 255 || parts[2] > 255) return false;
    version = parts[0] | (parts[1] << 8) | (parts[2] << 16);
    return true;
}

bool parse_command_code(const std::string& text, std::uint8_t& code) {
    unsigned value = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%x%c", &value, &tail) != 1 || value > 0xFF) return false;
    code = static_cast<std::uint8_t>(value);
    return true;
}

std::string version_text(std::uint32_t v) {
    return std::to_string(v & 0xFF) + "." + std::to_string((v >> 8) & 0xFF) + "." + std::to_string((v >> 16) & 0xFF);
}

VirtualProbe::VirtualProbe(SimOptions options) : options_(std::move(options)) {}

VirtualProbe::~VirtualProbe() { stop(); }

void VirtualProbe::stop() {
    stop_ = true;
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    if (listener_ != invalid_socket) socket_close(listener_);
    for (SocketHandle s : held_) socket_close(s);
    held_.clear();
    listener_ = invalid_socket;
    serial_line_close(serial_fd_);
    serial_line_close(serial_keep_);
    serial_fd_ = serial_keep_ = -1;
}

bool VirtualProbe::listen_tcp(const std::string& address, std::uint16_t port) {
    port_ = port;
    listener_ = socket_listen_at(address, port_);
    if (listener_ == invalid_socket) return false;
    threads_.emplace_back([this] { serve_tcp(); });
    return true;
}

std::string VirtualProbe::connect_text() const { return "xx127.0.0.1:" + std::to_string(port_); }

bool VirtualProbe::open_serial(const std::string& path, std::string& error) {
    serial_fd_ = serial_line_open(path, serial_name_, serial_keep_, error);
    if (serial_fd_ < 0) return false;
    threads_.emplace_back([this] { serve_serial(); });
    return true;
}

std::vector<Bytes> VirtualProbe::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}
int VirtualProbe::close_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return close_bytes_;
}
int VirtualProbe::held() {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(held_.size());
}
bool VirtualProbe::wait_for_ended(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_ >= n; });
}

void VirtualProbe::report(const std::string& text) {
    if (options_.report) options_.report(text);
}

void VirtualProbe::serve_tcp() {
    while (!stop_) {
        if (socket_wait_readable(listener_, poll_ms) <= 0) continue;
        Line line;
        line.link_byte_time = options_.link_byte_time;
        line.socket = socket_accept(listener_);
        if (line.socket == invalid_socket) continue;
        report("tcp: connection opened");
        Bytes input;
        std::uint8_t buffer[4096];
        bool open = true;
        while (open && !stop_) {
            const int ready = socket_wait_readable(line.socket, poll_ms);
            if (ready == 0) continue;
            SocketError error;
            const int n = ready < 0 ? -1 : socket_recv(line.socket, buffer, sizeof buffer, error);
            if (n == 0 && options_.hold_open) {
                report("tcp: the library ended its side; holding the connection open");
                open = hold(line);
            }
            if (n <= 0) break;
            input.insert(input.end(), buffer, buffer + n);
            open = take(line, input);
            if (open && options_.stop_reading_after > 0 && line.replied >= options_.stop_reading_after) {
                report("tcp: no longer reading");
                open = hold(line);
            }
        }
        if (open) socket_close(line.socket);  // otherwise take() closed or reset it, or it is held
        report("tcp: connection ended");
        std::lock_guard<std::mutex> lock(mutex_);
        ++ended_;
        changed_.notify_all();
    }
}

bool VirtualProbe::hold(Line& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(line.socket);
    return false;
}

void VirtualProbe::serve_serial() {
    Line line;
    line.serial = true;
    line.byte_time = options_.byte_time;
    line.fd = serial_fd_;
    Bytes input;
    std::uint8_t buffer[4096];
    while (!stop_) {
        const int ready = serial_line_wait(line.fd, poll_ms);
        if (ready < 0) break;
        if (ready == 0) continue;
        const int n = serial_line_read(line.fd, buffer, sizeof buffer);
        if (n < 0) {
            // The far end was closed (and not kept open): wait for the next opener.
            std::this_thread::sleep_for(std::chrono::milliseconds(poll_ms));
            continue;
        }
        input.insert(input.end(), buffer, buffer + n);
        take(line, input);
    }
}

bool VirtualProbe::take(Line& line, Bytes& input) {
    const ProbeVersion own{options_.version};
    while (!input.empty()) {
        const ProbeVersion version{reported_version_.load()};
        if (input[0] == close_byte) {
            input.erase(input.begin());
            report("disconnect byte 0x01");
            std::lock_guard<std::mutex> lock(mutex_);
            ++close_bytes_;
            continue;
        }
        if (line.serial && input[0] == escape_byte) {
            input.erase(input.begin());
            report("serial connect byte 0x1B");
            continue;
        }
        if (line.serial && input[0] == static_cast<std::uint8_t>(service_line[0])) {
            const std::size_t have = std::min(input.size(), service_line_length);
            if (std::equal(input.begin(), input.begin() + have, service_line)) {
                if (have < service_line_length) return true;  // the rest is on its way
                input.erase(input.begin(), input.begin() + service_line_length);
                if (version_at_least_2(own)) {
                    report("service line, echoed");
                    line.send(reinterpret_cast<const std::uint8_t*>(service_line), service_line_length);
                } else {
                    report("service line, ignored by a probe older than 2");
                }
                continue;
            }
        }

        // Frame with the library's rules over the bytes so far, zero-filled
        // for header bytes that have not come yet.
        Bytes head(input);
        head.resize(std::max<std::size_t>(input.size(), max_send_length + 16), 0);
        std::int32_t send = 2048;
        std::int32_t reply_length = 5;
        if (is_frame_marker(input[0]) &&
            compute_lengths(head.data(), {version.major(), false}, send, reply_length) == LengthResult::refused) {
            report("a request outside the length bounds: dropped " + std::to_string(input.size()) + " bytes");
            input.clear();
            return true;
        }
        if (input.size() < static_cast<std::size_t>(send)) return true;
        Bytes request(input.begin(), input.begin() + send);
        input.erase(input.begin(), input.begin() + send);
        if (options_.keep_requests) {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }

        const std::uint8_t code = request[1];
        const CommandInfo* row = find_command(code);
        const std::string name = row != nullptr && row->name != nullptr ? row->name : "command " + hex(code);
        const bool streamed = version_newer_than_1_3_1(version) && is_streamed_block(head.data());
        if (streamed || options_.silent.count(code) != 0) {
            report(name + ": " + std::to_string(send) + " bytes, no reply" + (streamed ? " (streamed block)" : ""));
            continue;
        }
        report(name + ": " + std::to_string(send) + " bytes, reply " + std::to_string(reply_length) + " bytes");
        // On a paced line the request has only now come whole: its bytes
        // took their time on the wire.
        if (line.serial && options_.byte_time.count() > 0) {
            wait_until(std::chrono::steady_clock::now() + options_.byte_time * send);
        }
        reply(line, code, reply_length);
        if (code == command::get_version && reply_length >= 8) reported_version_ = options_.version;
        ++line.replied;
        if (!line.serial && (line.replied == options_.reset_after || line.replied == options_.close_after)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (line.replied == options_.reset_after) {
                report("tcp: resetting the connection");
                socket_close_with_reset(line.socket);
            } else {
                report("tcp: closing the connection");
                socket_close(line.socket);
            }
            return false;
        }
    }
    return true;
}

void VirtualProbe::reply(Line& line, std::uint8_t code, std::int32_t length) {
    Bytes r(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i * 3 + 1);  // synthetic
    r[0] = 0x55;
    if (r.size() > 1) r[1] = code;
    if (r.size() > 3) r[2] = 0, r[3] = 0;
    if (code == command::get_version && r.size() >= 8) {
        for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<std::uint8_t>(options_.version >> (8 * i));
    }
    if (r.size() > 4) r.back() = frame_checksum(r.data() + 1, static_cast<std::int32_t>(r.size() - 2));

    std::this_thread::sleep_for(options_.delay);
    std::size_t from = 0;
    for (std::size_t to : options_.split) {
        to = std::min(to, r.size());
        if (to <= from) continue;
        line.send(r.data() + from, to - from);
        from = to;
        std::this_thread::sleep_for(options_.split_pause);
    }
    line.send(r.data() + from, r.size() - from);
}

}  // namespace probelink::sim
