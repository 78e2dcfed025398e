#include "proxy.h"

#include "half_close.h"

namespace probelink::capture {
namespace {

constexpr int poll_ms = 10;  // how soon a pump sees that its connection is ending
constexpr int connect_limit_ms = 5000;
constexpr int buffer_size = 65536;

std::string error_text(SocketError e) {
    switch (e) {
        case SocketError::reset:
            return "connection refused or reset";
        case SocketError::aborted:
            return "connection aborted";
        case SocketError::would_block:
            return "no answer within 5 s";
        default:
            return "connection failed";
    }
}

// Sends everything, waiting for room while the connection lasts; false when
// the peer is gone or the connection is ending.
bool send_all(SocketHandle s, const std::uint8_t* bytes, int count, const std::atomic<bool>& abort) {
    while (count > 0) {
        SocketError error = SocketError::none;
        const int n = socket_send(s, bytes, count, error);
        if (n > 0) {
            bytes += n;
            count -= n;
            continue;
        }
        if (error != SocketError::would_block) return false;
        while (!abort) {
            const int w = socket_wait_writable(s, poll_ms);
            if (w < 0) return false;
            if (w > 0) break;
        }
        if (abort) return false;
    }
    return true;
}

}  // namespace

struct TcpProxy::Link {
    Link(Recording& recording, int n) : index(n), conversation(recording, recording.next_client_port()) {}
    int index;
    SocketHandle client = invalid_socket;
    SocketHandle probe = invalid_socket;
    Conversation conversation;
    std::atomic<bool> abort{false};
    std::atomic<bool> reset_by[2] = {false, false};  // [0] the front-end, [1] the probe
};

TcpProxy::TcpProxy(Recording& recording, std::uint32_t probe_address, std::uint16_t probe_port,
                   std::function<void(const std::string&)> report)
    : recording_(recording), probe_address_(probe_address), probe_port_(probe_port), report_(std::move(report)) {}

TcpProxy::~TcpProxy() { stop(); }

bool TcpProxy::listen(const std::string& address, std::uint16_t port) {
    port_ = port;
    listener_ = socket_listen_at(address, port_);
    if (listener_ == invalid_socket) return false;
    accept_thread_ = std::thread([this] { serve(); });
    return true;
}

void TcpProxy::stop() {
    stop_ = true;
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<Running> links;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        links.swap(links_);
    }
    for (Running& r : links) r.thread.join();
    if (listener_ != invalid_socket) socket_close(listener_);
    listener_ = invalid_socket;
}

int TcpProxy::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

void TcpProxy::report(const std::string& text) {
    if (report_) report_(text);
}

void TcpProxy::serve() {
    while (!stop_) {
        if (socket_wait_readable(listener_, poll_ms * 2) <= 0) continue;
        const SocketHandle client = socket_accept(listener_);
        if (client == invalid_socket) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = links_.begin(); it != links_.end();) {  // the threads of connections that have ended
            if (*it->done) {
                it->thread.join();
                it = links_.erase(it);
            } else {
                ++it;
            }
        }
        auto* link = new Link(recording_, ++connections_);
        link->client = client;
        auto done = std::make_shared<std::atomic<bool>>(false);
        links_.push_back({std::thread([this, link, done] {
                              run(link);
                              delete link;
                              *done = true;
                          }),
                          done});
    }
}

void TcpProxy::run(Link* link) {
    Link& l = *link;
    const std::string name = "connection " + std::to_string(l.index);
    l.probe = socket_open();
    SocketError error = SocketError::other;
    if (l.probe != invalid_socket && socket_set_blocking(l.probe, false)) {
        error = socket_connect(l.probe, probe_address_, probe_port_);
        // Windows reports a refused connect in a set that a writability wait
        // does not watch: the socket's pending error is looked at on each pass.
        for (int waited = 0; error == SocketError::would_block && waited < connect_limit_ms; waited += poll_ms) {
            const int w = socket_wait_writable(l.probe, poll_ms);
            const SocketError pending = w < 0 ? SocketError::other : socket_pending_error(l.probe);
            if (w > 0 || pending != SocketError::none) error = pending;
        }
    }
    if (error != SocketError::none) {
        report(name + ": the probe cannot be reached (" + error_text(error) + "); the connection is reset");
        l.conversation.refused("the probe did not accept the connection: " + error_text(error));
        if (l.probe != invalid_socket) socket_close(l.probe);
        socket_close_with_reset(l.client);
        return;
    }
    socket_set_no_delay(l.client);
    socket_set_no_delay(l.probe);
    socket_set_blocking(l.client, false);
    l.conversation.open();
    report(name + ": opened");

    std::thread to_client([&] { pump(l, false); });
    pump(l, true);
    to_client.join();

    if (l.reset_by[0] || l.reset_by[1]) {
        // Pass the reset on to the other side.
        if (l.reset_by[0]) {
            socket_close(l.client);
            socket_close_with_reset(l.probe);
        } else {
            socket_close(l.probe);
            socket_close_with_reset(l.client);
        }
        report(name + ": reset by " + (l.reset_by[0] ? "the front-end" : "the probe"));
    } else if (stop_) {
        l.conversation.reset(true, "the recording ended with the connection open");
        socket_close_with_reset(l.client);
        socket_close_with_reset(l.probe);
        report(name + ": ended by the proxy's stop");
    } else {
        socket_close(l.client);
        socket_close(l.probe);
        report(name + ": closed");
    }
}

void TcpProxy::pump(Link& l, bool from_client) {
    const SocketHandle from = from_client ? l.client : l.probe;
    const SocketHandle to = from_client ? l.probe : l.client;
    std::vector<std::uint8_t> buffer(buffer_size);
    while (!l.abort && !stop_) {
        const int ready = socket_wait_readable(from, poll_ms);
        if (ready == 0) continue;
        SocketError error = SocketError::none;
        const int n = ready < 0 ? -1 : socket_recv(from, buffer.data(), buffer_size, error);
        if (n < 0 && error == SocketError::would_block) continue;
        if (n > 0) {
            // Recorded before it is passed on, so that a reply is never
            // recorded before the request it answers.
            l.conversation.data(from_client, buffer.data(), static_cast<std::size_t>(n));
            // A side that is gone shows it on its own pump (its reset or close).
            if (!send_all(to, buffer.data(), n, l.abort)) return;
            continue;
        }
        if (n == 0) {
            l.conversation.fin(from_client);
            socket_shutdown_send(to);
            return;
        }
        l.conversation.reset(from_client);
        l.reset_by[from_client ? 0 : 1] = true;
        l.abort = true;
        return;
    }
}

}  // namespace probelink::capture
