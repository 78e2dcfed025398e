/*
 * Hands out a reference to one static buffer, zeroed before use.
 */
#include "state/request_copy.h"

namespace probelink {

std::array<std::uint8_t, request_copy_size>& request_copy() {
    static std::array<std::uint8_t, request_copy_size> copy{};
    return copy;
}

}  // namespace probelink
