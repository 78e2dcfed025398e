// Probes on loopback TCP for the tests: the virtual probe, and a listener that
// never completes a connect.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "virtual_probe.h"

namespace probelink::testing {

// The virtual probe on a free loopback port.
using PeerOptions = sim::SimOptions;

class ProbePeer : public sim::VirtualProbe {
public:
    explicit ProbePeer(PeerOptions options = {}) : VirtualProbe(std::move(options)) { listen_tcp("127.0.0.1", 0); }
};

// A listener whose queue is full: connects to it stay pending.
class StalledListener {
public:
    StalledListener();
    ~StalledListener();
    std::string connect_text() const;

private:
    SocketHandle listener_ = invalid_socket;
    std::vector<SocketHandle> fillers_;
    std::uint16_t port_ = 0;
};

// A port on loopback on which nothing listens.
std::uint16_t closed_port();

}  // namespace probelink::testing
