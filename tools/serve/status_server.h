// probelink-serve's status page: GET /status gives the service's snapshot
// as JSON, GET / a page that shows it and keeps itself up to date. Only
// peers that the address filter allows are answered.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "address_filter.h"
#include "serve_status.h"

namespace probelink::serve {

// The snapshot as the JSON that /status serves.
std::string status_json(const ServeStatus& status);

// Whether the page answers a peer ("A.B.C.D", as the server sees it).
bool status_peer_allowed(const AddressFilter& allow, const std::string& peer);

class StatusServer {
public:
    StatusServer(std::function<ServeStatus()> snapshot, AddressFilter allow,
                 std::function<void(const std::string&)> log);
    ~StatusServer();
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    // Listens on `host` (dotted) at `port` (0: a free one) and serves on a
    // thread of its own; false, with the reason, when it cannot listen.
    bool start(const std::string& host, std::uint16_t port, std::string& error);
    std::uint16_t port() const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace probelink::serve
