// Who may talk to probelink-serve: loopback always, any other address only
// inside a network given with --allow (CIDR, "192.0.2.0/24" or one address).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace probelink::serve {

struct Network {
    std::uint32_t address = 0;  // host order, the bits past the prefix cleared
    int prefix = 32;            // 0 to 32
};

// "A.B.C.D" or "A.B.C.D/N"; false, with the reason in `why`, for anything else
// (names are not taken: what is allowed must not depend on a lookup).
bool parse_network(const std::string& text, Network& network, std::string& why);

// A dotted address of its own ("A.B.C.D", no lookup); false for anything else.
bool parse_address(const std::string& text, std::uint32_t& address_host_order);

// "A.B.C.D" of an address in network order.
std::string address_text(std::uint32_t address_network_order);

// "A.B.C.D/N" of a network.
std::string network_text(const Network& network);

bool is_loopback(std::uint32_t address_network_order);

class AddressFilter {
public:
    void allow(const Network& network) { networks_.push_back(network); }
    // Loopback (127.0.0.0/8) always; other addresses inside an allowed network.
    bool allows(std::uint32_t address_network_order) const;
    bool opens_beyond_loopback() const { return !networks_.empty(); }
    const std::vector<Network>& networks() const { return networks_; }

private:
    std::vector<Network> networks_;
};

// "HOST:PORT", "PORT" or "HOST" (with `port` left as it is); the host is a
// dotted address. False, with the reason, for anything else.
bool parse_listen(const std::string& text, std::string& host, std::uint16_t& port, std::string& why);

}  // namespace probelink::serve
