#include "proxy.h"

#include "half_close.h"
#include "link_wait.h"

namespace probelink::capture {
namespace {

constexpr int poll_ms = 10;  // how soon a connection's thread sees the proxy's stop
constexpr int connect_limit_ms = 5000;
// Room for four of the longest packets: a reply that has come whole is
// read, recorded and passed on in one piece.
constexpr int buffer_size = 262144;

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

}  // namespace

struct TcpProxy::Link {
    Link(Recording& recording, int n) : index(n), conversation(recording, recording.next_client_port()) {}
    int index;
    SocketHandle client = invalid_socket;
    SocketHandle probe = invalid_socket;
    Conversation conversation;
    bool reset_by[2] = {false, false};  // [0] the front-end, [1] the probe
};

TcpProxy::TcpProxy(Recording& recording, std::uint32_t probe_address, std::uint16_t probe_port,
                   std::function<void(const std::string&)> report, Admission admits)
    : recording_(recording),
      probe_address_(probe_address),
      probe_port_(probe_port),
      report_(std::move(report)),
      admits_(std::move(admits)) {}

TcpProxy::~TcpProxy() { stop(); }

bool TcpProxy::listen(const std::string& address, std::uint16_t port) {
    if (!bind(address, port)) return false;
    start();
    return true;
}

bool TcpProxy::bind(const std::string& address, std::uint16_t port) {
    port_ = port;
    listener_ = socket_listen_at(address, port_);
    return listener_ != invalid_socket;
}

void TcpProxy::start() {
    if (listener_ != invalid_socket && !accept_thread_.joinable()) accept_thread_ = std::thread([this] { serve(); });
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
        if (client == invalid_socket || !admitted(client)) continue;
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

bool TcpProxy::admitted(SocketHandle client) {
    if (!admits_) return true;
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    std::string who = "a connection from an address the system cannot tell";
    std::string why = "its address cannot be checked";
    if (socket_peer(client, address, port)) {
        const auto* b = reinterpret_cast<const unsigned char*>(&address);  // network order
        who = "a connection from " + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
              "." + std::to_string(b[3]) + " port " + std::to_string(port);
        why.clear();
        if (admits_(address, why)) return true;
        if (why.empty()) why = "its address is not let in";
    }
    // Closed before anything is read from it or sent to the probe; it has no
    // number and no place in the capture.
    socket_close(client);
    report(who + " refused: " + why + "; closed, not recorded");
    return false;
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

    forward(l);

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

// One direction of a connection: what is read from one side and not yet
// passed on to the other.
struct TcpProxy::Direction {
    bool from_client = false;
    SocketHandle from = invalid_socket;
    SocketHandle to = invalid_socket;
    Bytes buffer = Bytes(buffer_size);
    std::size_t sent = 0, read = 0;  // buffer[sent, read) waits to go out
    bool in_place = false;           // the recording points into the buffer
    bool done = false;               // its side's close has been passed on
    bool hung_up = false;            // its side hung up without an error while held up
    bool waited_for_room = false;    // it has been held up since it last read
    // Its side is read before any wait: it has been held up, and what came
    // from its side meanwhile may not be told by the next wait.
    bool read_first = false;
};

void TcpProxy::forward(Link& l) {
    // One thread serves both directions, so that a request and its reply
    // wake the proxy once each, and a side that does not take what it is
    // sent holds up only its own direction.
    Direction ways[2];
    ways[0].from_client = true;
    ways[0].from = ways[1].to = l.client;
    ways[0].to = ways[1].from = l.probe;
    bool reset = false;
    LinkWait wait;
    if (!wait.open(l.client, l.probe)) {
        l.conversation.reset(true, "the proxy could not wait on the connection");
        l.reset_by[0] = true;
        return;
    }
    while (!reset && !stop_ && !(ways[0].done && ways[1].done)) {
        // A direction waits for input from its side or, while what it read
        // waits to go out, for room on the other; its own side is then
        // watched for a failure alone, so that a side that resets while the
        // other has stopped reading is seen at once.
        SocketWatch watch[4];
        struct Use {
            Direction* way;
            bool failure;
        } use[4];
        int count = 0;
        bool read_first = false;
        for (Direction& d : ways) {
            if (d.done) continue;
            const bool held = d.read > d.sent;
            use[count] = {&d, false};
            watch[count++] = {held ? d.to : d.from, held ? SocketWatch::For::room : SocketWatch::For::input, false};
            if (held && !d.hung_up) {
                use[count] = {&d, true};
                watch[count++] = {d.from, SocketWatch::For::failure, false};
            }
            if (held) d.waited_for_room = true;
            read_first = read_first || (!held && d.read_first);
        }
        int ready = 0;
        if (read_first) {
            for (int i = 0; i < count; ++i) {
                watch[i].ready = watch[i].what == SocketWatch::For::input && use[i].way->read_first;
                ready += watch[i].ready ? 1 : 0;
            }
        } else {
            ready = wait.wait(watch, count, poll_ms);
        }
        if (ready == 0) continue;
        if (ready < 0) {
            // The connection can no longer be served: ended as a reset.
            l.conversation.reset(true, "the proxy could not wait on the connection");
            l.reset_by[0] = true;
            break;
        }
        for (int i = 0; i < count && !reset; ++i) {
            if (!watch[i].ready) continue;
            Direction& d = *use[i].way;
            if (use[i].failure) {
                reset = side_failed(l, d);
                continue;
            }
            d.read_first = false;
            if (d.read == d.sent) reset = !receive(l, d);
            if (!reset && d.read > d.sent) reset = !pass_on(l, d);
        }
    }
    wait.close();
    // What was read and is still to go out is lost with the connection; the
    // recording keeps its bytes until they are written.
    for (Direction& d : ways) {
        if (d.in_place) l.conversation.hand_over(d.buffer);
    }
}

bool TcpProxy::receive(Link& l, Direction& d) {
    SocketError error = SocketError::none;
    const int n = socket_recv(d.from, d.buffer.data(), buffer_size, error);
    if (n > 0) {
        // Recorded before it is passed on, so that a reply is never recorded
        // before the request it answers. A large read is recorded where it
        // is, and the buffer handed to the recording once it has gone out:
        // it is not copied on the way.
        d.in_place = l.conversation.data_in_place(d.from_client, d.buffer, static_cast<std::size_t>(n));
        d.sent = 0;
        d.read = static_cast<std::size_t>(n);
        return true;
    }
    if (n < 0 && error == SocketError::would_block) return true;
    if (n == 0) {
        l.conversation.fin(d.from_client);
        socket_shutdown_send(d.to);
        d.done = true;
        return true;
    }
    l.conversation.reset(d.from_client);
    l.reset_by[d.from_client ? 0 : 1] = true;
    return false;
}

bool TcpProxy::pass_on(Link& l, Direction& d) {
    // Sends until all has gone or the other side takes no more: a wait for
    // room is told only once a send has found none.
    while (d.sent < d.read) {
        SocketError error = SocketError::none;
        const int n = socket_send(d.to, d.buffer.data() + d.sent, static_cast<int>(d.read - d.sent), error);
        if (n < 0 && error != SocketError::would_block) {
            // The other side is gone: its reset (a send takes the socket's
            // error, so a receive there would read it as an orderly close).
            l.conversation.reset(!d.from_client);
            l.reset_by[d.from_client ? 1 : 0] = true;
            return false;
        }
        if (n <= 0) return true;
        d.sent += static_cast<std::size_t>(n);
    }
    if (d.in_place) l.conversation.hand_over(d.buffer);
    d.in_place = false;
    d.sent = d.read = 0;
    d.read_first = d.waited_for_room;
    d.waited_for_room = false;
    return true;
}

bool TcpProxy::side_failed(Link& l, Direction& d) {
    // A hang-up without an error (the side's close, with this side's already
    // passed on) is left for the direction's own receive, once what waits has
    // gone out: what the side sent before it is still to be read.
    if (socket_pending_error(d.from) == SocketError::none) {
        d.hung_up = true;
        return false;
    }
    l.conversation.reset(d.from_client);
    l.reset_by[d.from_client ? 0 : 1] = true;
    return true;
}

}  // namespace probelink::capture
