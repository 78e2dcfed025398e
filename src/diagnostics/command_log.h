// The command log: LOG_control and one record per exchange.
#pragma once

#include <cstddef>
#include <cstdint>

namespace probelink {

// Answers a LOG_control packet: writes the 5-byte reply
// 55 F1 00 status check into `reply`.
void log_control(std::uint8_t sub_command, std::uint8_t* reply);

// Records one exchange when the log is open. `request` is the request copy
// (4096 bytes); `reply` is the reply view, of which `reply_known` bytes are
// known to be there.
void log_exchange(const std::uint8_t* request, const std::uint8_t* reply, std::size_t reply_known);

}  // namespace probelink
