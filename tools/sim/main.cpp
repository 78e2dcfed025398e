// probelink-sim: a virtual probe on TCP and, optionally, a serial line.
#ifdef _WIN32
#include <winsock2.h>  // before CLI11, which brings windows.h
#endif
#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "capture_main.h"
#include "platform/socket.h"
#include "serial_line.h"
#include "sim_arguments.h"
#include "tool_text.h"
#include "virtual_probe.h"

namespace {

// Set from the signal handler and polled by the wait loop in main; a capture run gets the same
// flag, so both modes end the same way.
std::atomic<bool> stopping{false};

// Does no more than store the flag, since little else is allowed inside a signal handler. The
// printing and the stopping of the probe are left to main.
extern "C" void on_signal(int) { stopping = true; }

}  // namespace

int main(int argc, char** argv) {
    using namespace probelink::sim;
    CLI::App app{
        "probelink-sim: a virtual debug probe for the probelink library.\n"
        "It frames every request with the library's own length rules and answers it with a\n"
        "reply of the right length: marker 0x55, the command code, result 0 and the check\n"
        "byte, and in \"get_version\" the version it is given. Every other reply byte is\n"
        "synthetic filler, not what a real probe would return."};
    std::uint16_t port = 700;
    std::string bind = "127.0.0.1";
    std::string serial;
    SimArguments sim_args;

    app.set_version_flag("--version", "probelink-sim " PROBELINK_VERSION);
    // Port 0 is let through: the system then picks a free port, which is why the startup line
    // prints probe.port() and not this value.
    app.add_option("--port", port, "TCP port to listen on")->capture_default_str()->check(CLI::Range(0, 65535));
    app.add_option("--bind", bind, "address to listen on")->capture_default_str();
    auto* serial_option = app.add_option("--serial", serial,
                                         "also serve a serial line: the device at PATH, or without one a new "
                                         "pseudo-terminal pair whose name is printed")
                              ->expected(0, 1);
    sim_args.add_to(app, "--");
    int link_rate = 0;
    app.add_option("--link-rate", link_rate,
                   "TCP: send each reply as over a network link of this many Mbit/s, in segments of 1460 bytes, "
                   "each once its bytes would have crossed the link (0: at once)")
        ->check(CLI::Range(0, 8000));
    probelink::capture::CaptureArguments capture;
    capture.add_to(app);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // Help and version requests also arrive here as exceptions, with exit code 0. Every real
        // parse error becomes 2, the code for bad arguments; failures to listen or to open the
        // line return 1.
        const int shown = app.exit(e);  // prints the help, or the problem
        return shown == 0 ? 0 : 2;
    }

    SimOptions options;
    std::string why;
    if (!sim_args.to_options("--", options, why)) {
        std::cerr << "probelink-sim: " << why << "\n";
        return 2;
    }
    // One Mbit/s is 8000 ns a byte, so 100 gives 80 ns and the top rate of 8000 gives 1 ns. The
    // option's upper limit keeps the whole-number division from reaching 0.
    if (link_rate > 0) options.link_byte_time = std::chrono::nanoseconds(8000 / link_rate);  // 8 bits a byte

    // Installed before either mode starts, so a Ctrl-C during startup is remembered and ends the
    // wait loop on its first test.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    if (capture.active()) return capture.run(bind, port, serial, stopping);

    std::uint32_t address = 0;
    // The socket layer must be up before a name can be resolved. The address itself goes no
    // further: listen_tcp takes the text again, and this check gives a bad host its own message.
    if (!probelink::socket_layer_start() || !probelink::socket_resolve(bind, address)) {
        std::cerr << "probelink-sim: cannot listen on " << bind << ":" << port << ": the address does not resolve\n";
        return 1;
    }
    VirtualProbe probe(options);
    // Cleared so that a value left by an earlier call is not taken for the cause of a failed
    // listen.
    errno = 0;
    if (!probe.listen_tcp(bind, port)) {
        // Fetched before anything is streamed, because output can change errno.
        const std::string reason = probelink::tools::system_reason();
        std::cerr << "probelink-sim: cannot listen on " << bind << ":" << port << ": " << reason << "\n";
        return 1;
    }
    std::cout << "probelink-sim: version " << version_text(options.version) << ", listening on " << bind << ":"
              << probe.port() << " (connect text \"xx" << bind << ":" << probe.port() << "\")" << std::endl;
    if (options.chaos_seed != 0) {
        std::cout << "probelink-sim: chaos, seed " << options.chaos_seed
                  << " (the same seed makes the same choices, request by request)" << std::endl;
    }
    // Tests the count and not the text: a bare --serial leaves the path empty, which asks for a
    // new pseudo-terminal pair.
    if (serial_option->count() > 0) {
        std::string error;
        if (!probe.open_serial(serial, error)) {
            std::cerr << "probelink-sim: " << error << "\n";
            return 1;
        }
        std::cout << "probelink-sim: serial line " << probe.serial_name() << " ("
                  << serial_line_for_library(serial, probe.serial_name(), 115200) << ")" << std::endl;
    }
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Comes before the totals are read, so that they are taken after serving has ended.
    probe.stop();
    std::cout << "probelink-sim: stopped after "
              << probelink::tools::counted(static_cast<long long>(probe.requests().size()), "request", "requests")
              << std::endl;
    if (options.chaos_seed != 0) {
        const auto counts = probe.chaos_counts();
        std::string line = "probelink-sim: chaos:";
        // The index is the ChaosFault value, so the counts must stay in the enum's order.
        for (std::size_t i = 0; i < counts.size(); ++i) {
            if (counts[i] == 0) continue;
            // The colon is last only before the first entry, as each entry ends in a digit. Counts
            // of 0, 2, 0, 1 give two entries, the second after a comma.
            line += std::string(line.back() == ':' ? " " : ", ") + chaos_fault_name(static_cast<ChaosFault>(i)) + " " +
                    std::to_string(counts[i]);
        }
        std::cout << line << std::endl;
    }
    return 0;
}
