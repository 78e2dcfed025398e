// The command exchange: one packet out, its reply in, logged.
#pragma once

#include <cstdint>

#include "state/request_copy.h"

namespace probelink {

// Sends `packet` over the current link and takes its reply into `reply`;
// gives the result that do_command returns. A send failure marks byte 3 of
// the packet with 0x1B and leaves the reply buffer alone. `checked`: the
// packet has a length rule, so its reply must begin with a frame marker and
// the packet's code.
std::int32_t command_exchange(std::uint8_t* packet, std::uint8_t* reply, std::int32_t send_length,
                              std::int32_t reply_length, bool checked);

}  // namespace probelink
