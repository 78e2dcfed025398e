// The virtual probe's options on a command line: the same options, and the
// same checks, for probelink-sim ("--delay") and for the front-end's
// built-in probe ("--sim-delay").
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "virtual_probe.h"

namespace probelink::sim {

struct SimArguments {
    std::string version = "2.0.0";
    int delay = 0;
    std::vector<std::size_t> split;
    int split_pause = 100;
    std::vector<std::string> silent;
    int reset_after = 0;
    int close_after = 0;
    int stop_reading_after = 0;
    bool hold_open = false;
    std::uint64_t chaos = 0;  // 0: no chaos
    bool verbose = false;

    // Adds the options to `app`, each name after `prefix` ("--" or "--sim-"),
    // but the version, "--probe-version" in both (and "--sim-version" too
    // under "--sim-").
    void add_to(CLI::App& app, const std::string& prefix);

    // The probe's options; false, with `why` naming the option at fault, when
    // one does not parse. With verbose, every report goes to standard error.
    bool to_options(const std::string& prefix, SimOptions& options, std::string& why) const;
};

}  // namespace probelink::sim
