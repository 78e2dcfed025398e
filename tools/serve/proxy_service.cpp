/*
 * Turns the command line's proxy options into a capture::ProxyRun and hands it to the serial or
 * the TCP proxy, which runs until the stop flag is set. For TCP it also adds the rule that
 * decides, from a peer's address, whether a connection may come in.
 */
#include "proxy_service.h"

#include "proxy_run.h"

namespace probelink::serve {
namespace {

constexpr int exit_usage = 2;

// "loopback and 192.0.2.0/24, 198.51.100.7/32": who the filter lets in.
std::string admitted_text(const AddressFilter& filter) {
    std::string text = "loopback";
    const char* joint = " and ";
    for (const Network& n : filter.networks()) {
        text += joint + network_text(n);
        joint = ", ";
    }
    return text;
}

}  // namespace

int run_proxy_service(const ProxyServiceOptions& options, const std::atomic<bool>& stopping) {
    const bool serial = !options.probe_serial.empty();
    // The capture is what the proxy is for, so a run without a file is refused, under the name of
    // the option the user gave.
    if (options.record.empty()) {
        options.complain(std::string(serial ? "--proxy-serial" : "--proxy") +
                         ": give --record FILE, the capture the proxy writes");
        return exit_usage;
    }
    capture::ProxyRun run;
    run.program = "probelink-serve";
    run.probe = options.probe;
    run.probe_serial = options.probe_serial;
    run.baud = options.baud;
    run.baud_option = "--baud";
    run.serial = options.serial;
    run.listen_host = options.listen_host;
    run.listen_port = options.listen_port;
    run.record = options.record;
    run.overwrite = options.overwrite;
    run.say = options.say;
    run.complain = options.complain;
    // The serial proxy leaves before the address rule is built, so the --allow networks have no
    // effect on it.
    if (serial) return capture::run_serial_proxy(run, stopping);

    // Who may connect is decided before the probe is: a connection from
    // beyond loopback and outside every --allow network is closed at once.
    const AddressFilter filter = options.allow;
    const std::string admitted = admitted_text(filter);
    // Captures its own copies, so it does not depend on the life of options. It fills why only
    // when it refuses.
    run.admits = [filter, admitted](std::uint32_t address, std::string& why) {
        if (filter.allows(address)) return true;
        why = filter.opens_beyond_loopback() ? "beyond loopback and outside every --allow network (" + admitted + ")"
                                             : "beyond loopback, and no --allow lets it in";
        return false;
    };
    // A piece of a sentence with its own commas, made to be put into the middle of a message.
    if (filter.opens_beyond_loopback()) run.admitted = ", letting in " + admitted + ",";
    return capture::run_tcp_proxy(run, stopping);
}

}  // namespace probelink::serve
