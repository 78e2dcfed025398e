// SHA-256 and HMAC-SHA256, for the challenge that proves a client (and the
// server to it) knows the shared token without sending it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace probelink::serve {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(const std::uint8_t* bytes, std::size_t count);
Digest hmac_sha256(const std::string& key, const std::uint8_t* message, std::size_t count);

// Compares in a time that does not depend on where they differ.
bool same_digest(const Digest& a, const Digest& b);

}  // namespace probelink::serve
