// The head of the last request, kept for the command log.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace probelink {

inline constexpr std::size_t request_copy_size = 4096;
inline constexpr std::uint32_t request_copy_head = 128;  // most bytes of a request kept

// The head of the last request, for the command log. Bytes behind the head
// of the current request keep what earlier, longer requests left there.
std::array<std::uint8_t, request_copy_size>& request_copy();

}  // namespace probelink
