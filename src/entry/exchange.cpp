#include "entry/exchange.h"

#include <algorithm>
#include <cstring>

#include "diagnostics/command_log.h"
#include "entry/exchange_rules.h"
#include "links/link.h"
#include "links/usb.h"
#include "packet/command_table.h"
#include "probelink/probelink.h"
#include "reception/receive.h"
#include "state/link_state.h"

namespace probelink {
namespace {

constexpr std::uint8_t send_failed_mark = 0x1B;
constexpr std::int32_t guaranteed_buffer = 8;  // every buffer holds at least 8 bytes

std::uint32_t le32(const std::uint8_t* b) {
    return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

}  // namespace

std::int32_t command_exchange(std::uint8_t* packet, std::uint8_t* reply, std::int32_t send_length,
                              std::int32_t reply_length, bool checked) {
    LinkState& state = link_state();
    // From here to the last read the link is this thread's to read.
    const ExchangeTurn turn;
    if (service_start_applies(packet) && !serial_service_start()) return PROBELINK_FAILED;

    const auto length = static_cast<std::uint32_t>(send_length);
    std::memcpy(request_copy().data(), packet, std::min(length, request_copy_head));

    // Whatever is still unread belongs to an earlier exchange (a reply that
    // came after its wait, or bytes beyond its length): it must not become
    // the head of this reply. What is still to come of a late reply is
    // dropped as it comes, by the read.
    const ReplyCode code = checked ? ReplyCode(packet[1]) : std::nullopt;
    settle_before_request(code);
    std::int32_t r = link_send(state.kind, packet, length, reply_length);

    const std::uint8_t* view;
    std::int32_t view_known;
    if (r != 0) {
        // A USB request that the driver may still write may still be
        // answered: its reply is owed, so that it is never taken for a later
        // one.
        if (state.kind == LinkKind::usb && usb_request_may_still_go()) owe_rest(reply_length, 0, code);
        packet[3] = send_failed_mark;
        view = packet;
        view_known = send_length;
    } else {
        view = reply;
        view_known = reply_length;
        if (download_streaming_applies(packet)) {
            r = stream_download(packet, reply, reply_length, code);
        } else if (long_wait_applies(packet)) {
            r = long_wait(reply, reply_length, code);
        } else {
            r = read_reply(reply, reply_length, code);
            if (r == 0) apply_wait_multiplier(packet, reply);
        }
    }

    log_exchange(request_copy().data(), view, static_cast<std::size_t>(std::max(view_known, guaranteed_buffer)));
    // The version comes from a get_version exchange only: the reply view of
    // another request may hold 0x01 where a reply's code goes (bytes of a
    // stream out of step), and a version taken from them would change the
    // lengths of every later download block.
    if (packet[1] == command::get_version && view[1] == command::get_version)
        state.probe_version.word = le32(view + 4);
    return r;
}

}  // namespace probelink
