// A front-end that quits with a link open: it loads the built library as a
// front-end does, leaves the link in the state its argument names, and
// returns from main without a disconnect. Its exit must end at once.
//   exit_child tcp-idle       TCP, after one exchange
//   exit_child tcp-awaiting   TCP, another thread waits for a reply that never comes
//   exit_child tcp-ring-full  TCP, more unread input than the ring holds
//   exit_child usb-idle       USB, the receive thread waits for a request
//   exit_child usb-reading    USB, the receive thread waits inside the driver's read
// Exit status 0 once the link was in that state, 3 when it could not be
// made so; natively a hang ends after 20 s by SIGALRM.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "integration/usb_driver_files.h"
#include "links/usb.h"
#include "platform/socket.h"
#include "support/loaded_library.h"
#include "support/probe_peer.h"

using namespace probelink;
using namespace probelink::testing;

namespace {

using Millis = std::chrono::milliseconds;

std::vector<std::uint8_t> packet(std::initializer_list<std::uint8_t> head, std::size_t size = 64) {
    std::vector<std::uint8_t> p(head);
    p.resize(std::max<std::size_t>(size, 64), 0);
    return p;
}

// A peer that sends more than the ring holds and then reads nothing more.
std::uint16_t flooding_peer() {
    std::uint16_t port = 0;
    const SocketHandle listener = socket_listen(0x0100007F, port);
    if (listener == invalid_socket) return 0;
    std::thread([listener] {
        const SocketHandle s = socket_accept(listener);
        std::vector<std::uint8_t> flood(9000, 0x42);
        SocketError error;
        socket_send(s, flood.data(), static_cast<int>(flood.size()), error);
        std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
    return port;
}

// A read_memory on a thread of its own, that may never be answered.
void read_in_the_background(LoadedLibrary* lib) {
    std::thread([lib] {
        auto read = packet({0x55, 0x32, 0, 0, 0x10, 0, 0, 0x10});
        std::vector<std::uint8_t> r(64, 0);
        lib->call(read, r);
    }).detach();
    std::this_thread::sleep_for(Millis(300));
}

}  // namespace

// Under AddressSanitizer: what the quitting front-end leaves behind is left
// on purpose, not a leak to report.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
#ifndef _WIN32
    alarm(20);
#endif
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    if (!socket_layer_start()) return 3;
    // Nothing is put away: a front-end that quits leaves all of it as it is.
    auto* lib = new LoadedLibrary();
    if (!lib->loaded()) return 3;
    std::vector<std::uint8_t> reply(64, 0);

    if (mode == "tcp-idle" || mode == "tcp-awaiting") {
        PeerOptions options;
        if (mode == "tcp-awaiting") options.silent = {0x32};
        auto* peer = new ProbePeer(options);
        if (lib->connect(peer->connect_text()) != 0) return 3;
        auto version = packet({0x55, 0x01, 0x00});
        if (lib->call(version, reply) != 0) return 3;
        if (mode == "tcp-awaiting") {
            read_in_the_background(lib);
        }
    } else if (mode == "tcp-ring-full") {
        const std::uint16_t port = flooding_peer();
        if (port == 0 || lib->connect("xx127.0.0.1:" + std::to_string(port)) != 0) return 3;
        std::this_thread::sleep_for(Millis(300));
    } else if (mode == "usb-idle" || mode == "usb-reading") {
        PeerOptions options;
        if (mode == "usb-reading") options.silent = {0x32};
        auto* peer = new ProbePeer(options);
        std::vector<std::string> settings{probe_at(*peer)};
        if (mode == "usb-reading") settings.push_back("read=block");
        install_driver(lib->dir(), usb_driver_file(), "full", settings);
        if (lib->connect("USB") != 0) return 3;
        auto version = packet({0x55, 0x01, 0x00});
        if (mode == "usb-idle" && lib->call(version, reply) != 0) return 3;
        if (mode == "usb-reading") {
            read_in_the_background(lib);
        }
    } else {
        return 2;
    }
    std::printf("%s: leaving with the link open\n", mode.c_str());
    std::fflush(stdout);
    return 0;
}
