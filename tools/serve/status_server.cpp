#include "status_server.h"

#include <httplib.h>

#include <atomic>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "serve_time.h"
#include "status_page.h"

namespace probelink::serve {

std::uint64_t latency_bucket_us(std::size_t i) {
    static const std::uint64_t edges[latency_buckets] = {50,   100,   200,   500,   1000,   2000,
                                                         5000, 10000, 20000, 50000, 100000, 0};
    return i < latency_buckets ? edges[i] : 0;
}

namespace {

using nlohmann::json;

// A time as both numbers and words: "<key>_ms" and "<key>".
void put_time(json& object, const std::string& key, std::int64_t ms) {
    object[key + "_ms"] = ms;
    object[key] = time_text(ms);
}

json client_json(const ClientText& client, std::int64_t now) {
    json c = {{"address", client.address}, {"name", client.name}, {"for_ms", now - client.since_ms}};
    put_time(c, "since", client.since_ms);
    return c;
}

// Bucket i counts the exchanges from the edge below it up to (not including)
// latency_bucket_us(i); the last has no upper edge (null).
json latency_json(const CommandLatency& command) {
    json buckets = json::array();
    std::uint64_t from = 0;
    for (std::size_t i = 0; i < latency_buckets; ++i) {
        const std::uint64_t below = latency_bucket_us(i);
        json b = {{"from_us", from},
                  {"below_us", below ? json(below) : json(nullptr)},
                  {"count", i < command.counts.size() ? command.counts[i] : 0}};
        buckets.push_back(std::move(b));
        from = below;
    }
    return {{"command", command.command}, {"exchanges", command.exchanges}, {"buckets", std::move(buckets)}};
}

// Network order of an address that parse_address gave in host order.
std::uint32_t network_order(std::uint32_t host_order) {
    const unsigned char bytes[4] = {
        static_cast<unsigned char>(host_order >> 24), static_cast<unsigned char>(host_order >> 16),
        static_cast<unsigned char>(host_order >> 8), static_cast<unsigned char>(host_order)};
    std::uint32_t address;
    std::memcpy(&address, bytes, sizeof address);
    return address;
}

// One listener a port: httplib's own options would let a second server take
// the same port beside the first (SO_REUSEPORT on Linux, SO_REUSEADDR on
// Windows). A restart may still bind while old connections linger.
void listen_socket_options(socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

// A handful of workers: the page and its polls are light, and a peer that
// holds a connection open occupies one worker only.
constexpr std::size_t worker_threads = 4;

}  // namespace

std::string status_json(const ServeStatus& status) {
    json j;
    j["service"] = status.service;
    j["listen"] = status.listen;
    j["token_required"] = status.token_required;
    j["allowed"] = status.allowed;
    // The probe as the driver last reported it: true, false, or null when
    // it was never asked.
    j["driver"] = {{"path", status.driver_path},
                   {"problem", status.driver_problem},
                   {"loaded", status.driver_loaded},
                   {"probe_reported", status.probe_reported < 0 ? json(nullptr) : json(status.probe_reported == 1)}};
    j["held"] = status.held;
    j["holder"] = status.held ? client_json(status.holder, status.now_ms) : json(nullptr);
    json waiters = json::array();
    for (const ClientText& w : status.waiters) waiters.push_back(client_json(w, status.now_ms));
    j["waiters"] = std::move(waiters);
    j["leases"] = status.leases;
    j["exchanges"] = status.exchanges;
    j["bytes_out"] = status.bytes_out;
    j["bytes_in"] = status.bytes_in;
    j["connections"] = status.connections;
    j["refused"] = status.refused;
    json edges = json::array();
    for (std::size_t i = 0; i < latency_buckets; ++i) {
        const std::uint64_t e = latency_bucket_us(i);
        edges.push_back(e ? json(e) : json(nullptr));
    }
    j["latency_bucket_edges_us"] = std::move(edges);
    json latency = json::array();
    for (const CommandLatency& c : status.latency) latency.push_back(latency_json(c));
    j["latency"] = std::move(latency);
    j["last_errors"] = status.last_errors;
    put_time(j, "now", status.now_ms);
    put_time(j, "started", status.started_ms);
    j["up_ms"] = status.now_ms - status.started_ms;
    // Names and errors come from clients and the system: bytes that are not
    // UTF-8 become U+FFFD rather than failing the whole answer.
    return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool status_peer_allowed(const AddressFilter& allow, const std::string& peer) {
    std::uint32_t address = 0;
    return parse_address(peer, address) && allow.allows(network_order(address));
}

struct StatusServer::Impl {
    std::function<ServeStatus()> snapshot;
    AddressFilter allow;
    std::function<void(const std::string&)> log;
    httplib::Server server;
    std::thread thread;
    std::atomic<bool> listen_ended{false};
    int port = 0;
};

StatusServer::StatusServer(std::function<ServeStatus()> snapshot, AddressFilter allow,
                           std::function<void(const std::string&)> log)
    : impl_(std::make_unique<Impl>()) {
    impl_->snapshot = std::move(snapshot);
    impl_->allow = std::move(allow);
    impl_->log = std::move(log);
}

StatusServer::~StatusServer() { stop(); }

bool StatusServer::start(const std::string& host, std::uint16_t port, std::string& error) {
    Impl& s = *impl_;
    s.server.new_task_queue = [] { return new httplib::ThreadPool(worker_threads); };
    s.server.set_socket_options(listen_socket_options);
    s.server.set_pre_routing_handler([&s](const httplib::Request& request, httplib::Response& response) {
        if (status_peer_allowed(s.allow, request.remote_addr)) return httplib::Server::HandlerResponse::Unhandled;
        if (s.log) s.log("status page: refused " + request.remote_addr + " (not an allowed address)");
        response.status = 403;
        response.set_content("forbidden\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    s.server.Get("/status", [&s](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(status_json(s.snapshot()), "application/json");
    });
    s.server.Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(status_page_html(), "text/html; charset=utf-8");
    });
    s.server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.status == 404) response.set_content("not found\n", "text/plain");
    });

    const int bound = port == 0 ? s.server.bind_to_any_port(host) : (s.server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        error = "cannot listen on " + host + ":" + std::to_string(port);
        return false;
    }
    s.port = bound;
    s.thread = std::thread([&s] {
        s.server.listen_after_bind();
        s.listen_ended = true;
    });
    return true;
}

std::uint16_t StatusServer::port() const { return static_cast<std::uint16_t>(impl_->port); }

void StatusServer::stop() {
    Impl& s = *impl_;
    if (!s.thread.joinable()) return;
    // The server's stop() does nothing before its loop has begun: a stop
    // right after the start waits for that first.
    while (!s.server.is_running() && !s.listen_ended) std::this_thread::yield();
    s.server.stop();
    s.thread.join();
}

}  // namespace probelink::serve
