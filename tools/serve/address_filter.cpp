/*
 * Parses dotted IPv4 addresses, networks and listen settings, and decides whether a peer address
 * may connect. Parsed networks are kept in host order with their host bits cleared, while peer
 * addresses arrive in network order and pass through host_order before any comparison. The parsers
 * write their results only once the whole text has been accepted, so a failure leaves the caller's
 * values as they were.
 */
#include "address_filter.h"

#include <cstdio>

namespace probelink::serve {
namespace {

std::uint32_t host_order(std::uint32_t network_order) {
    // Reading the bytes in memory order gives the same result on any endianness: 192, 0, 2, 1
    // becomes 0xC0000201.
    const auto* b = reinterpret_cast<const unsigned char*>(&network_order);
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24 shifts
// by 8 and gives 0xFFFFFF00.
std::uint32_t mask_of(int prefix) { return prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix); }

// Digits only, at most `most` of them, no leading sign or blank.
bool parse_number(const std::string& text, unsigned long most, unsigned long& value) {
    // The five-digit cap still fits 65535 and keeps std::stoul from throwing on a huge number.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    value = std::stoul(text);
    return value <= most;
}

}  // namespace

bool parse_address(const std::string& text, std::uint32_t& address) {
    std::uint32_t result = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        // The last part runs to the end of the text, so a fifth part in "1.2.3.4.5" leaves "4.5",
        // which fails the digits check.
        const std::size_t dot = part < 3 ? text.find('.', at) : text.size();
        if (dot == std::string::npos) return false;
        const std::string digits = text.substr(at, dot - at);
        unsigned long value = 0;
        if (digits.size() > 3 || !parse_number(digits, 255, value)) return false;
        result = (result << 8) | static_cast<std::uint32_t>(value);
        at = dot + 1;
    }
    address = result;
    return true;
}

bool parse_network(const std::string& text, Network& network, std::string& why) {
    const std::size_t slash = text.find('/');
    std::uint32_t address = 0;
    // Without a slash, substr(0, npos) takes the whole text, and the prefix stays 32: a single
    // address.
    if (!parse_address(text.substr(0, slash), address)) {
        why = "\"" + text + "\" is not a network: give A.B.C.D/N or one address A.B.C.D";
        return false;
    }
    unsigned long prefix = 32;
    if (slash != std::string::npos && !parse_number(text.substr(slash + 1), 32, prefix)) {
        why = "\"" + text + "\": the prefix after / must be 0 to 32";
        return false;
    }
    network.prefix = static_cast<int>(prefix);
    network.address = address & mask_of(network.prefix);
    return true;
}

std::string address_text(std::uint32_t address) {
    const std::uint32_t a = host_order(address);
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return text;
}

std::string network_text(const Network& n) {
    const std::uint32_t a = n.address;
    char text[20];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u/%d", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF, n.prefix);
    return text;
}

bool is_loopback(std::uint32_t address) { return (host_order(address) >> 24) == 127; }

bool AddressFilter::allows(std::uint32_t address) const {
    if (is_loopback(address)) return true;
    const std::uint32_t a = host_order(address);
    for (const Network& n : networks_) {
        if ((a & mask_of(n.prefix)) == n.address) return true;
    }
    return false;
}

bool parse_listen(const std::string& text, std::string& host, std::uint16_t& port, std::string& why) {
    const std::size_t colon = text.rfind(':');
    std::string host_part = colon == std::string::npos ? text : text.substr(0, colon);
    std::string port_part = colon == std::string::npos ? "" : text.substr(colon + 1);
    // With no colon, a dot tells a host from a port, so "localhost" is refused as a bad port.
    if (colon == std::string::npos && text.find('.') == std::string::npos) {
        host_part.clear();
        port_part = text;  // a port alone
    }
    if (colon != std::string::npos && port_part.empty()) {
        why = "\"" + text + "\": no port after the colon";
        return false;
    }
    // Starting from the caller's port keeps it when the text gives only a host.
    unsigned long value = port;
    if (!port_part.empty() && !parse_number(port_part, 65535, value)) {
        why = "\"" + text + "\": the port must be 0 to 65535";
        return false;
    }
    std::uint32_t ignored = 0;
    if (!host_part.empty() && !parse_address(host_part, ignored)) {
        why = "\"" + text + "\": the address must be dotted, A.B.C.D";
        return false;
    }
    // An empty host part, as in ":8080", keeps the caller's host.
    if (!host_part.empty()) host = host_part;
    port = static_cast<std::uint16_t>(value);
    return true;
}

}  // namespace probelink::serve
