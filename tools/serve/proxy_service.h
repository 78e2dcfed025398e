// probelink-serve's recording proxy for a TCP or serial probe: it listens
// where the front-end connects, joins each connection to the real probe, and
// records every byte both ways into a capture file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "address_filter.h"

namespace probelink::serve {

struct ProxyServiceOptions {
    std::string probe;         // --proxy HOST[:PORT] (port 700 when none is given)
    std::string probe_serial;  // --proxy-serial DEVICE
    int baud = 115200;         // the serial probe's line speed
    std::string serial;        // --serial: the line where the serial proxy serves (empty: a new pseudo-terminal pair)
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 0;  // set by the caller: the program's default when not given
    AddressFilter allow;       // who may connect beyond loopback
    std::string record;        // the capture file
    bool overwrite = false;
    bool verbose = false;
    // "probelink-serve: " is put before each line by the caller.
    std::function<void(const std::string&)> say;       // standard output
    std::function<void(const std::string&)> complain;  // standard error
};

// Runs the proxy until `stopping`: the exit status (0 done, 1 it could not
// start or record, 2 a bad option).
int run_proxy_service(const ProxyServiceOptions& options, const std::atomic<bool>& stopping);

}  // namespace probelink::serve
