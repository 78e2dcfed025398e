// The library's one way in.
#include "diagnostics/command_log.h"
#include "entry/connect_text.h"
#include "entry/connection.h"
#include "entry/exchange.h"
#include "links/link.h"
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

// A call that comes in while a connect is in progress on this thread (from a
// window procedure that its message pump dispatched to): answered at once,
// leaving the link being made alone. A connect fails as its kind fails, a
// disconnect does nothing and gives 0 as every disconnect does, and any other
// packet is not sent, as on a link that is not up.
std::int32_t answer_during_connect(std::uint8_t* packet, std::uint8_t* reply) {
    switch (packet[0]) {
        case 0x00: {
            const std::int32_t failed =
                connect_failure_code(parse_connect_text(reinterpret_cast<const char*>(packet + 1)).kind);
            if (reply != nullptr) {
                const auto word = static_cast<std::uint32_t>(failed);
                for (int i = 0; i < 4; ++i) reply[i] = static_cast<std::uint8_t>(word >> (8 * i));
            }
            return failed;
        }
        case 0x01:
            return PROBELINK_OK;
        default:
            packet[3] = 0x1B;  // as for any packet that was not sent
            return PROBELINK_NO_REPLY;
    }
}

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
    if (link_state().connecting) return answer_during_connect(packet, reply);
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
