// The command-specific rules that the exchange applies at fixed points:
// serial service start, download streaming, long wait, wait multiplier.
#pragma once

#include <cstdint>

#include "reception/receive.h"
#include "state/link_state.h"

namespace probelink {

// Every version byte compared as a signed 8-bit number.
bool version_at_least_2(ProbeVersion version);
bool version_newer_than_1_3_1(ProbeVersion version);

// Before "set_connect" on a serial link to a probe of major version 2 or
// more: true when the rule applies.
bool service_start_applies(const std::uint8_t* packet);
// Sends the service line, pauses 1000 ms, and reads the echo: true when it
// begins with the expected 13 characters.
bool serial_service_start();

// "Download application" on TCP or serial with a probe newer than 1.3.1.
bool download_streaming_applies(const std::uint8_t* packet);
// Reads the reply of a packet that asks for one (byte 6 is 0x55 or 0xAA);
// otherwise makes the reply from the request at once.
std::int32_t stream_download(const std::uint8_t* packet, std::uint8_t* reply, std::int32_t reply_length,
                             ReplyCode code);

// "F/W Setup" with byte 6 0xAA, and every "Target connect".
bool long_wait_applies(const std::uint8_t* packet);
// Gathers one reply for up to 60000 ms (plus at most one read's wait); ends
// early when no reply can come any more (the link has failed).
std::int32_t long_wait(std::uint8_t* reply, std::int32_t reply_length, ReplyCode code);

// After a complete "initialize_Multiple_Target" reply on TCP: packet byte 2
// of 6, 7 or 8 raises the wait multiplier to 2, 4 or 8.
void apply_wait_multiplier(const std::uint8_t* packet, const std::uint8_t* reply);
// The multiplier that packet byte 2 selects, or 0 for none.
std::int32_t wait_multiplier_for(std::uint8_t byte2);

// A "Download application" block in the middle of a stream (byte 6 neither
// 0x55 nor 0xAA), which a probe newer than 1.3.1 does not answer.
bool is_streamed_block(const std::uint8_t* packet);

}  // namespace probelink
