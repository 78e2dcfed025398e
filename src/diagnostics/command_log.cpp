#include "diagnostics/command_log.h"

#include "packet/packet.h"

namespace probelink {

// No log file can be opened yet: an open answers "open failed" (0xFF), a close
// finds no log open (0), anything else is an unknown sub-command (1).
void log_control(std::uint8_t sub_command, std::uint8_t* reply) {
    const std::uint8_t status = sub_command == 1 ? 0xFF : sub_command == 3 ? 0x00 : 0x01;
    reply[0] = 0x55;
    reply[1] = 0xF1;
    reply[2] = 0x00;
    reply[3] = status;
    reply[4] = frame_checksum(reply + 1, 3);
}

void log_exchange(const std::uint8_t*, const std::uint8_t*, std::size_t) {}

}  // namespace probelink
