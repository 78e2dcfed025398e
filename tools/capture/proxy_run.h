// The run of a recording proxy, TCP or serial, as a program runs it: its
// options checked, the capture file refused when one is there already, the
// proxy started and the file made once it listens, the file flushed every
// second, and the exit status. probelink-serve and probelink-sim both run
// their proxies through here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "proxy.h"

namespace probelink::capture {

struct ProxyRun {
    std::string program;       // "probelink-serve": named in the capture's comments
    std::string probe;         // HOST[:PORT] of the real probe (port 700 unless given)
    std::string probe_serial;  // the real probe's serial device
    int baud = 115200;         // its line rate
    std::string baud_option;   // the option that sets it, for the messages and the comments
    std::string serial;        // where the serial proxy serves (empty: a new pseudo-terminal pair)
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 0;
    std::string record;                           // the capture file
    bool overwrite = false;                       // a file already at `record` may be replaced
    TcpProxy::Admission admits;                   // who gets in on TCP; null: everyone
    std::string admitted;                         // said after the address it listens on (", letting in ..."), or empty
    std::function<void(const std::string&)> say;  // a line to standard output
    std::function<void(const std::string&)> complain;  // a line to standard error
};

// Each runs its proxy until `stopping` (the serial one also until the
// probe's device fails): 0 done, 1 it could not start or record, 2 a bad
// option.
int run_tcp_proxy(const ProxyRun& run, const std::atomic<bool>& stopping);
int run_serial_proxy(const ProxyRun& run, const std::atomic<bool>& stopping);

}  // namespace probelink::capture
