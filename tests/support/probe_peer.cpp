/*
 * Provides loopback addresses at which a TCP connect does not succeed: one where it stays pending,
 * one where nothing listens.
 */
#include "support/probe_peer.h"

#include <chrono>
#include <thread>

namespace probelink::testing {
namespace {

constexpr std::uint32_t loopback = 0x0100007F;  // 127.0.0.1 in network order

}  // namespace

StalledListener::StalledListener() {
    socket_layer_start();
    listener_ = socket_listen(loopback, port_, 0);
    // Fill the queue: a connect that the listener never accepts.
    for (int i = 0; i < 2; ++i) {
        const SocketHandle s = socket_open();
        // Non-blocking, so that a connect which stays pending does not hold up the constructor.
        // The sockets stay open in fillers_ until the destructor, to keep their places in the
        // queue.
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
    // Port 0 lets the system choose a free port, which socket_listen writes back.
    std::uint16_t port = 0;
    const SocketHandle s = socket_listen(loopback, port);
    socket_close(s);
    return port;
}

}  // namespace probelink::testing
