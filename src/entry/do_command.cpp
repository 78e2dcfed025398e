// The library's one way in.
#include "diagnostics/command_log.h"
#include "entry/connection.h"
#include "entry/exchange.h"
#include "packet/command_table.h"
#include "packet/packet.h"
#include "probelink/probelink.h"
#include "state/link_state.h"

namespace probelink {
namespace {

constexpr std::int32_t default_send_length = 2048;
// A packet without a length rule gets no reply length from its header; the
// shortest reply frame is awaited: marker, code, a byte, result, check byte.
constexpr std::int32_t default_reply_length = 5;

std::int32_t dispatch(std::uint8_t* packet, std::uint8_t* reply) {
    std::int32_t send_length = default_send_length;
    std::int32_t reply_length = default_reply_length;
    bool checked = false;

    if (is_frame_marker(packet[0])) {
        const LinkState& state = link_state();
        const LengthContext context{state.probe_version.major(), state.kind == LinkKind::usb};
        const LengthResult lengths = compute_lengths(packet, context, send_length, reply_length);
        if (packet[1] == command::log_control) {
            log_control(packet[2], reply);
            return PROBELINK_OK;
        }
        if (lengths == LengthResult::refused) return PROBELINK_BAD_PACKET;
        checked = lengths == LengthResult::ok;
    }
    switch (packet[0]) {
        case 0x00:
            return connect(reinterpret_cast<const char*>(packet + 1), reply);
        case 0x01:
            return disconnect();
        default:
            return command_exchange(packet, reply, send_length, reply_length, checked);
    }
}

}  // namespace
}  // namespace probelink

extern "C" std::int32_t PROBELINK_CALL do_command(unsigned char* packet, unsigned char* reply) {
    try {
        return probelink::dispatch(packet, reply);
    } catch (...) {
        // Nothing may escape into the front-end; the only throw left is
        // running out of memory.
        return PROBELINK_FAILED;
    }
}
