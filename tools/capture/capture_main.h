// probelink-sim's recording and replay modes: their options, and the run of
// each in place of the virtual probe.
#pragma once

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdint>
#include <string>

namespace probelink::capture {

struct CaptureArguments {
    std::string proxy;         // HOST[:PORT] of the real probe
    std::string proxy_serial;  // the real probe's serial device
    int baud = 115200;         // its line speed
    std::string record;        // the capture file the proxy writes
    bool overwrite = false;    // a file already at `record` may be replaced
    std::string replay;        // the capture file a replay serves
    bool timing = false;
    bool strict = false;
    bool verbose = false;

    void add_to(CLI::App& app);
    // A mode other than the virtual probe was asked for.
    bool active() const { return !proxy.empty() || !proxy_serial.empty() || !replay.empty() || !record.empty(); }
    // Runs it until `stopping` (or, for a replay, until every recorded
    // conversation has been served): the exit status. `serial` is the line
    // of --serial (empty: a new pseudo-terminal pair), where the serial
    // proxy and the replay of a serial capture serve.
    int run(const std::string& bind, std::uint16_t port, const std::string& serial,
            const std::atomic<bool>& stopping) const;
};

}  // namespace probelink::capture
