// probelink-serve's USB service: the probe maker's driver library, loaded
// here by the library's own safe search, served on a TCP port to the remote
// driver library. One client holds the probe at a time (the lease); others
// wait for it in the order they came, or hear at once who holds it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "address_filter.h"
#include "serve_status.h"

namespace probelink::serve {

inline constexpr std::uint16_t default_usb_port = 7700;

struct UsbServiceOptions {
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = default_usb_port;
    AddressFilter allow;         // beyond loopback; then a token is required
    std::string token;           // the shared secret, read from --token-file; empty: none asked
    std::string record;          // a capture file of every driver call; empty: none
    bool overwrite = false;      // a capture file there already may be replaced
    int most_clients = 64;       // connections at once; more are closed at once
    std::string driver_folder;   // the folder searched first for the driver (the program's own)
    // One line for each thing worth a log: connections, refusals and why,
    // leases, driver failures. From any thread; null for none.
    std::function<void(const std::string&)> log;
};

class UsbService {
public:
    explicit UsbService(UsbServiceOptions options);
    ~UsbService();
    UsbService(const UsbService&) = delete;
    UsbService& operator=(const UsbService&) = delete;

    // Listens and serves from here on; false, with the reason, when it cannot.
    bool start(std::string& error);
    std::uint16_t port() const;
    // Ends every connection; a lease still held has its Close_USB called.
    void stop();
    ServeStatus status() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace probelink::serve
