#include "entry/exchange_rules.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "links/link.h"
#include "packet/command_table.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "reception/receive.h"

namespace probelink {
namespace {

constexpr char service_line[] = "/home/drovant\n";  // sent without its NUL
constexpr std::uint32_t service_line_length = sizeof service_line - 1;
constexpr std::size_t echo_match_length = 13;  // the line without its line feed
constexpr std::int32_t echo_buffer_size = 1024;
constexpr std::chrono::milliseconds echo_pause{1000};
constexpr std::chrono::milliseconds long_wait_limit{60000};

}  // namespace

bool version_at_least_2(ProbeVersion v) { return v.major() >= 2; }

bool version_newer_than_1_3_1(ProbeVersion v) {
    if (v.major() != 1) return v.major() > 1;
    if (v.minor() != 3) return v.minor() > 3;
    return v.patch() > 1;
}

bool service_start_applies(const std::uint8_t* packet) {
    const LinkState& state = link_state();
    return state.kind == LinkKind::serial && version_at_least_2(state.probe_version) &&
           packet[1] == command::set_connect;
}

bool serial_service_start() {
    settle_before_request(command::set_connect);
    link_send(link_state().kind, reinterpret_cast<const std::uint8_t*>(service_line), service_line_length, 0);
    pause_for(echo_pause);
    std::uint8_t echo[echo_buffer_size];
    // A late reply comes ahead of the echo: drop it first, so that it is
    // neither taken for the echo nor, missed, for the reply to "set_connect".
    skip_owed_replies();
    const std::int32_t received = std::max(ring_read(echo, echo_buffer_size), 0);
    // An echo that has not come whole may still come: the rest of it is owed,
    // so that, late, it is not taken for the head of a reply (its "dr" and
    // "an" look like reply headers).
    const auto line = reinterpret_cast<const std::uint8_t*>(service_line);
    if (received < static_cast<std::int32_t>(service_line_length) &&
        std::memcmp(echo, service_line, static_cast<std::size_t>(received)) == 0) {
        owe_text(line + received, service_line_length - static_cast<std::uint32_t>(received));
    }
    return received >= static_cast<std::int32_t>(echo_match_length) &&
           std::memcmp(echo, service_line, echo_match_length) == 0;
}

bool download_streaming_applies(const std::uint8_t* packet) {
    const LinkState& state = link_state();
    return packet[1] == command::download_application && state.kind != LinkKind::usb &&
           version_newer_than_1_3_1(state.probe_version);
}

std::int32_t stream_download(const std::uint8_t* packet, std::uint8_t* reply, std::int32_t reply_length,
                             ReplyCode code) {
    if (!is_streamed_block(packet)) return read_reply(reply, reply_length, code);
    // A block in the middle of the stream: the probe sends no reply.
    std::memcpy(reply, packet, 6);
    reply[3] = 0;
    return 0;
}

bool long_wait_applies(const std::uint8_t* packet) {
    return (packet[1] == command::fw_setup && packet[6] == 0xAA) || packet[1] == command::target_connect;
}

std::int32_t long_wait(std::uint8_t* reply, std::int32_t reply_length, ReplyCode code) {
    const Clock::time_point end = deadline_after(long_wait_limit);
    std::int32_t received = 0;
    for (;;) {
        link_state().link_up = 1;
        const std::int32_t r = read_reply_more(reply, reply_length, received, code);
        if (r == 0) return r;
        if (Clock::now() >= end || !reply_can_still_come()) {
            owe_rest(reply_length, received, code);
            return r;
        }
    }
}

bool is_streamed_block(const std::uint8_t* packet) {
    return packet[1] == command::download_application && packet[6] != 0x55 && packet[6] != 0xAA;
}

std::int32_t wait_multiplier_for(std::uint8_t byte2) {
    switch (byte2) {
        case 6:
            return 2;
        case 7:
            return 4;
        case 8:
            return 8;
        default:
            return 0;
    }
}

void apply_wait_multiplier(const std::uint8_t* packet, const std::uint8_t* reply) {
    LinkState& state = link_state();
    if (state.kind != LinkKind::tcp || reply[1] != command::initialize_multiple_target) return;
    if (const std::int32_t m = wait_multiplier_for(packet[2])) state.wait_multiplier = m;
}

}  // namespace probelink
