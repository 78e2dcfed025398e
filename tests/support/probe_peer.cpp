#include "support/probe_peer.h"

#include <algorithm>

#include "entry/exchange_rules.h"
#include "packet/packet.h"

namespace probelink::testing {
namespace {

constexpr std::uint32_t loopback = 0x0100007F;  // 127.0.0.1 in network order

void send_all(SocketHandle s, const std::uint8_t* bytes, std::size_t count) {
    SocketError error;
    while (count > 0) {
        const int n = socket_send(s, bytes, static_cast<int>(count), error);
        if (n <= 0) return;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
}

}  // namespace

ProbePeer::ProbePeer(PeerOptions options) : options_(std::move(options)) {
    socket_layer_start();
    listener_ = socket_listen(loopback, port_);
    thread_ = std::thread([this] { run(); });
}

ProbePeer::~ProbePeer() {
    stop_ = true;
    thread_.join();
    socket_close(listener_);
}

std::string ProbePeer::connect_text() const { return "xx127.0.0.1:" + std::to_string(port_); }

std::vector<PeerBytes> ProbePeer::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int ProbePeer::close_bytes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return close_bytes_;
}

int ProbePeer::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

int ProbePeer::ended_connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

bool ProbePeer::wait_for_ended(int n, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return ended_ >= n; });
}

void ProbePeer::run() {
    while (!stop_) {
        if (socket_wait_readable(listener_, 20) <= 0) continue;
        const SocketHandle s = socket_accept(listener_);
        if (s == invalid_socket) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
        }
        serve(s);
        std::lock_guard<std::mutex> lock(mutex_);
        ++ended_;
        changed_.notify_all();
    }
}

void ProbePeer::serve(SocketHandle s) {
    PeerBytes input;
    std::uint8_t buffer[4096];
    while (!stop_) {
        const int ready = socket_wait_readable(s, 20);
        if (ready == 0) continue;
        SocketError error;
        const int n = ready < 0 ? -1 : socket_recv(s, buffer, sizeof buffer, error);
        if (n <= 0) break;
        input.insert(input.end(), buffer, buffer + n);
        if (!handle(s, input)) return;  // the socket is closed already
    }
    socket_close(s);
}

bool ProbePeer::handle(SocketHandle s, PeerBytes& input) {
    for (;;) {
        if (input.empty()) return true;
        if (input[0] == 0x01) {  // the byte of a disconnect
            input.erase(input.begin());
            std::lock_guard<std::mutex> lock(mutex_);
            ++close_bytes_;
            continue;
        }
        // Frame with the library's rules over the bytes so far, zero-filled
        // for the header bytes that have not come yet.
        PeerBytes head(input);
        head.resize(std::max<std::size_t>(input.size(), max_send_length + 16), 0);
        std::int32_t send = 2048;
        std::int32_t reply_length = 5;
        const ProbeVersion version{options_.version};
        if (is_frame_marker(input[0]) &&
            compute_lengths(head.data(), {version.major(), false}, send, reply_length) == LengthResult::refused) {
            input.clear();
            return true;
        }
        if (input.size() < static_cast<std::size_t>(send)) return true;
        PeerBytes request(input.begin(), input.begin() + send);
        input.erase(input.begin(), input.begin() + send);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }

        const std::uint8_t code = request[1];
        const bool streamed = code == 0xD3 && version_newer_than_1_3_1(version) && request.size() > 6 &&
                              request[6] != 0x55 && request[6] != 0xAA;
        if (options_.silent.count(code) || streamed) continue;
        reply(s, code, reply_length);
        ++replied_;
        if (replied_ == options_.reset_after || replied_ == options_.close_after) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (replied_ == options_.reset_after) {
                socket_close_with_reset(s);
            } else {
                socket_close(s);
            }
            return false;
        }
    }
}

void ProbePeer::reply(SocketHandle s, std::uint8_t code, std::int32_t length) {
    PeerBytes r(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i * 3 + 1);
    r[0] = 0x55;
    if (r.size() > 1) r[1] = code;
    if (r.size() > 3) r[2] = 0, r[3] = 0;
    if (code == 0x01 && r.size() >= 8) {
        for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<std::uint8_t>(options_.version >> (8 * i));
    }
    if (r.size() > 4) r.back() = frame_checksum(r.data() + 1, static_cast<std::int32_t>(r.size() - 2));

    std::this_thread::sleep_for(options_.delay);
    std::size_t from = 0;
    for (std::size_t to : options_.split) {
        to = std::min(to, r.size());
        if (to <= from) continue;
        send_all(s, r.data() + from, to - from);
        from = to;
        std::this_thread::sleep_for(options_.split_pause);
    }
    send_all(s, r.data() + from, r.size() - from);
}

StalledListener::StalledListener() {
    socket_layer_start();
    listener_ = socket_listen(loopback, port_, 0);
    // Fill the queue: a connect that the listener never accepts.
    for (int i = 0; i < 2; ++i) {
        const SocketHandle s = socket_open();
        socket_set_blocking(s, false);
        socket_connect(s, loopback, port_);
        fillers_.push_back(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

StalledListener::~StalledListener() {
    for (SocketHandle s : fillers_) socket_close(s);
    socket_close(listener_);
}

std::string StalledListener::connect_text() const { return "xx127.0.0.1:" + std::to_string(port_); }

std::uint16_t closed_port() {
    socket_layer_start();
    std::uint16_t port = 0;
    const SocketHandle s = socket_listen(loopback, port);
    socket_close(s);
    return port;
}

}  // namespace probelink::testing
