// TCP link: the probe's host and port from the text of a connect packet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace probelink {

inline constexpr std::uint16_t probe_port = 700;

struct TcpTarget {
    std::string host;
    std::uint16_t port = probe_port;
};

// "host" or "host:port" with a decimal port of 1 to 65535; nothing when a
// port is there but does not parse.
std::optional<TcpTarget> parse_tcp_target(const std::string& text);

}  // namespace probelink
