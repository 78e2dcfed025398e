// probelink-serve: a real probe shared over the network. By default it serves
// the probe maker's USB driver library to the remote driver library; with
// --proxy or --proxy-serial it is the recording proxy for a TCP or serial
// probe. Either way it listens on loopback unless told otherwise, and lets
// in an address beyond loopback only when --allow names its network.
#ifdef _WIN32
#include <winsock2.h>  // before CLI11, which brings windows.h
#endif
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <thread>

#include "address_filter.h"
#include "platform/dynamic_library.h"
#include "platform/module.h"
#include "platform/socket.h"
#include "proxy_service.h"
#include "serve_time.h"
#include "status_server.h"
#include "token_file.h"
#include "usb_service.h"

namespace {

using namespace probelink::serve;

// Set by the signal handler and read by the wait loop in main or, in proxy mode, by
// run_proxy_service, which gets it by reference. It goes from false to true once and is not reset.
std::atomic<bool> stopping{false};
// Does nothing but store the flag. A handler may interrupt say() or complain() while they hold
// output_lock, so printing or locking here could hang the program.
extern "C" void on_signal(int) { stopping = true; }

// Exit statuses: 1 when the options were fine but something could not be started, 2 when the
// command line has to be changed.
constexpr int exit_cannot = 1;
constexpr int exit_usage = 2;
constexpr std::size_t shortest_token = 16;

// One lock for both streams, so that lines from different threads do not mix even when standard
// output and standard error go to the same terminal.
std::mutex output_lock;
void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(output_lock);
    std::cout << "probelink-serve: " << line << std::endl;
}
void complain(const std::string& line) {
    std::lock_guard<std::mutex> lock(output_lock);
    // The line is joined into one string first, so it reaches the stream in one piece, and it is
    // flushed at once.
    std::cerr << ("probelink-serve: " + line + "\n") << std::flush;
}
// A log line: its time (UTC) first.
void log_line(const std::string& line) { complain(time_text(now_ms()) + " " + line); }

// The token, at least shortest_token characters.
bool read_token(const std::string& path, std::string& token, std::string& why) {
    // On a false return the token may already hold what was read, as for one that is too short.
    // The caller must go by the result and not by whether the token is empty.
    if (!read_token_file(path, token)) {
        why = "--token-file: cannot read " + path;
        return false;
    }
    if (token.size() < shortest_token) {
        // The message names the path and the limit but leaves out the token itself, since it ends
        // up on standard error.
        why = "--token-file: the token in " + path + " is shorter than " + std::to_string(shortest_token) +
              " characters";
        return false;
    }
    return true;
}

}  // namespace

// Options are parsed and checked first, then the run takes one of two ways. As a proxy it hands
// everything to run_proxy_service and returns its status. Otherwise it starts the USB service,
// then the status page if one is asked for, and sleeps until a signal comes. The string why is
// shared by all steps that can fail and holds the reason of the latest failure.
int main(int argc, char** argv) {
    CLI::App app{
        "probelink-serve: a real probe shared over the network.\n"
        "By default it serves the probe maker's USB driver library to the remote driver library\n"
        "(probelink_remote_usb), one front-end at a time. With --proxy or --proxy-serial it is the\n"
        "recording proxy for a TCP or serial probe. It listens on loopback unless told otherwise;\n"
        "an address beyond loopback gets in only inside a network named by --allow."};
    // The default is kept as text so that the help shows it and it passes through the same
    // parse_listen as an address the user gave.
    std::string listen = "127.0.0.1:" + std::to_string(default_usb_port);
    std::vector<std::string> allow;
    std::string token_file;
    std::string record;
    bool overwrite = false;
    std::string status;
    int most_clients = 64;
    // The proxy's options are bound straight to the fields of this struct, so its initial values,
    // such as 115200 for the line speed, are the defaults that the help shows.
    ProxyServiceOptions proxy;
    bool verbose = false;

    app.set_version_flag("--version", "probelink-serve " PROBELINK_VERSION);
    app.add_option("--listen", listen, "ADDR:PORT (or PORT) to listen on, dotted address")->capture_default_str();
    app.add_option("--allow", allow,
                   "let in addresses of this network beyond loopback (A.B.C.D/N or one address; repeatable); "
                   "the USB service then requires --token-file");
    app.add_option("--token-file", token_file,
                   "the shared token (its first line, at least 16 characters): every client must answer a "
                   "challenge with it (HMAC-SHA256; the token never crosses the network)");
    app.add_option("--record", record, "record every exchange into this capture file (pcapng)");
    app.add_flag("--overwrite", overwrite, "a capture file already at --record may be replaced");
    app.add_option("--status", status, "serve the status page at ADDR:PORT (or PORT, on 127.0.0.1)");
    app.add_option("--max-clients", most_clients, "connections served at once; more are closed at once")
        ->capture_default_str()
        ->check(CLI::Range(1, 1024));
    app.add_option("--proxy", proxy.probe, "be the recording proxy for the TCP probe at HOST[:PORT] (port 700)");
    app.add_option("--proxy-serial", proxy.probe_serial, "be the recording proxy for the serial probe at DEVICE");
    app.add_option("--baud", proxy.baud, "the serial probe's line speed")->capture_default_str();
    app.add_option("--serial", proxy.serial,
                   "where the serial proxy serves: the device at PATH (default: a new pseudo-terminal pair)");
    app.add_flag("--verbose", verbose, "say more");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // CLI11 also ends --help and --version by this exception, with status 0. exit() prints the
        // fitting text, and its various codes for real errors all become 2 here.
        const int shown = app.exit(e);
        return shown == 0 ? 0 : exit_usage;
    }

    std::string host = "127.0.0.1";
    std::uint16_t port = default_usb_port;
    std::string why;
    if (!parse_listen(listen, host, port, why)) {
        complain("--listen: " + why);
        return exit_usage;
    }
    AddressFilter filter;
    // Each --allow adds one network to the filter, and the first that cannot be parsed ends the
    // program, so it does not run with only part of the list.
    for (const std::string& text : allow) {
        Network network;
        if (!parse_network(text, network, why)) {
            complain("--allow: " + why);
            return exit_usage;
        }
        filter.allow(network);
    }
    if (!proxy.probe.empty() && !proxy.probe_serial.empty()) {
        complain("--proxy and --proxy-serial: give one of them");
        return exit_usage;
    }
    const bool proxying = !proxy.probe.empty() || !proxy.probe_serial.empty();
    std::string token;
    // A token and the proxy exclude each other. For the USB service a token is optional while only
    // loopback gets in, but required as soon as the filter lets in more. So --allow with an
    // outside network and no token ends with status 2 here, while the same --allow with --proxy is
    // accepted.
    if (!token_file.empty()) {
        if (proxying) {
            complain("--token-file: the proxy passes the probe's own protocol, which has no place for a token; "
                     "use --allow alone");
            return exit_usage;
        }
        if (!read_token(token_file, token, why)) {
            complain(why);
            return exit_usage;
        }
    } else if (!proxying && filter.opens_beyond_loopback()) {
        complain("--allow lets in addresses beyond loopback: give --token-file too");
        return exit_usage;
    }
    std::uint32_t listen_address = 0;
    parse_address(host, listen_address);
    // The first part of the dotted address is the top byte, so 0x7F000001 >> 24 gives 127, and all
    // addresses that begin with 127 count as loopback. This is only a notice, and the program goes
    // on.
    if ((listen_address >> 24) != 127 && !filter.opens_beyond_loopback()) {
        complain("listening on " + host + " with no --allow: only this machine's own addresses get in");
    }

    // The handlers are set before anything is started, so a Ctrl+C during the start of the USB
    // service is remembered and ends the wait loop at its first test.
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // Has to come before either service opens a socket.
    if (!probelink::socket_layer_start()) {
        complain("the system's sockets cannot be started");
        return exit_cannot;
    }

    if (proxying) {
        if (!status.empty()) {
            complain("--status: the status page is the USB service's");
            return exit_usage;
        }
        proxy.listen_host = host;
        proxy.listen_port = port;
        proxy.allow = filter;
        proxy.record = record;
        proxy.overwrite = overwrite;
        proxy.verbose = verbose;
        proxy.say = say;
        proxy.complain = complain;
        // Blocks for the whole run, so nothing below is reached in proxy mode.
        return run_proxy_service(proxy, stopping);
    }

    UsbServiceOptions options;
    options.listen_host = host;
    options.listen_port = port;
    options.allow = filter;
    options.token = token;
    options.record = record;
    options.overwrite = overwrite;
    options.most_clients = most_clients;
    options.driver_folder = probelink::folder_of(probelink::module_path());
    // The service's lines get the time in front, unlike those of the proxy, which go through
    // complain as they are.
    options.log = log_line;
    UsbService service(options);
    if (!service.start(why)) {
        complain(why);
        return exit_cannot;
    }
    say("serving the USB driver on " + host + ":" + std::to_string(service.port()) +
        (token.empty() ? "" : ", token required"));
    // Declared after service, so it is destroyed before it: the page's callback holds a reference
    // to service. It stays null without --status.
    std::unique_ptr<StatusServer> page;
    if (!status.empty()) {
        std::string status_host = "127.0.0.1";
        std::uint16_t status_port = 0;
        if (!parse_listen(status, status_host, status_port, why)) {
            complain("--status: " + why);
            // The service is already running here, so each early return from now on stops it
            // first.
            service.stop();
            return exit_usage;
        }
        // The page uses the same filter as the service, so it admits the same addresses, and it
        // asks the service for its status through the callback.
        page = std::make_unique<StatusServer>([&service] { return service.status(); }, filter, log_line);
        if (!page->start(status_host, status_port, why)) {
            complain("--status: " + why);
            service.stop();
            return exit_cannot;
        }
        say("status page on http://" + status_host + ":" + std::to_string(page->port()) + "/");
    }
    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above notices a signal within about 50 ms. The page goes first because its callback
    // still calls into the service.
    if (page) page->stop();
    service.stop();
    say("stopped");
    return 0;
}
