// The recording proxy on TCP: it listens where the virtual probe would and
// joins every connection to the real probe, passing each side's bytes on as
// soon as they are read, both ways, and each side's close (FIN) or reset as
// the same; it records all of it, with its times, as one TCP conversation per
// connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"
#include "tcp_stream.h"

namespace probelink::capture {

class TcpProxy {
public:
    // Whether a connection from `address` (network order) is let in; false,
    // with the reason in `why`, for one that is closed at once.
    using Admission = std::function<bool(std::uint32_t address, std::string& why)>;

    // `report` gets one line for each connection's start and end; null for
    // none. `admits` is asked about each connection before the probe is
    // connected to: one it refuses is closed, said in a report line, and not
    // recorded. Null lets every connection in.
    TcpProxy(Recording& recording, std::uint32_t probe_address, std::uint16_t probe_port,
             std::function<void(const std::string&)> report, Admission admits = nullptr);
    ~TcpProxy();
    TcpProxy(const TcpProxy&) = delete;
    TcpProxy& operator=(const TcpProxy&) = delete;

    // Listens on `address` (dotted, resolved) at `port` (0: a free one), and
    // serves: bind() and start().
    bool listen(const std::string& address, std::uint16_t port);
    // Listens, and does not accept yet (the recording may not be open).
    // False when it cannot, the system's reason still to be taken.
    bool bind(const std::string& address, std::uint16_t port);
    // Accepts and serves the connections, from here on.
    void start();
    std::uint16_t port() const { return port_; }
    // Ends every connection (recorded as a reset of the front-end's side,
    // with a comment) and the listener.
    void stop();
    int connections();

private:
    struct Link;
    struct Direction;
    void serve();
    void run(Link* link);
    void forward(Link& link);
    // Each false when the connection has ended with a reset (recorded).
    bool receive(Link& link, Direction& way);
    bool pass_on(Link& link, Direction& way);
    // A held-up direction's own side has failed: true for a reset.
    bool side_failed(Link& link, Direction& way);
    void report(const std::string& text);
    // The admission of a connection just accepted: false when it was refused.
    bool admitted(SocketHandle client);

    Recording& recording_;
    std::uint32_t probe_address_;
    std::uint16_t probe_port_;
    std::function<void(const std::string&)> report_;
    Admission admits_;
    std::atomic<bool> stop_{false};
    SocketHandle listener_ = invalid_socket;
    std::uint16_t port_ = 0;
    std::thread accept_thread_;
    std::mutex mutex_;
    struct Running {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Running> links_;  // a finished one is joined at the next accept
    int connections_ = 0;
};

}  // namespace probelink::capture
