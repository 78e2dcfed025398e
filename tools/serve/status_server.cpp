#include "status_server.h"

namespace probelink::serve {

std::uint64_t latency_bucket_us(std::size_t i) {
    static const std::uint64_t edges[latency_buckets] = {50,    100,   200,    500,    1000,   2000,
                                                         5000,  10000, 20000,  50000,  100000, 0};
    return i < latency_buckets ? edges[i] : 0;
}

std::string status_json(const ServeStatus&) { return "{}"; }

struct StatusServer::Impl {};

StatusServer::StatusServer(std::function<ServeStatus()>, AddressFilter, std::function<void(const std::string&)>)
    : impl_(std::make_unique<Impl>()) {}
StatusServer::~StatusServer() = default;
bool StatusServer::start(const std::string&, std::uint16_t, std::string& error) {
    error = "the status page is not built yet";
    return false;
}
std::uint16_t StatusServer::port() const { return 0; }
void StatusServer::stop() {}

}  // namespace probelink::serve
