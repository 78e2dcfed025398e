// The late-reply accounting: what earlier replies still owe after reads that
// failed, kept by the caller's thread, and how what comes is judged against
// it before a request and before each read, so that one reply is never taken
// for another.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/clock.h"

namespace probelink {

// What a reply must begin with: a frame marker, then the code of the request
// it answers. Packets without a length rule have no such check.
using ReplyCode = std::optional<std::uint8_t>;

// Drops what earlier replies owe, as it comes, until `deadline`: true when
// nothing is owed any more. `current` is the code of the request about to
// be read, `guarded` the code whose late replies are given up for nothing
// but a header with that code; with `text_next` a text that is not a reply
// (the serial service's echo) comes next. See the rules at the definition.
bool skip_owed(Clock::time_point deadline, ReplyCode current, ReplyCode guarded, bool text_next = false);

// After a failed read of `count` bytes of which `received` came: the rest
// of the reply is owed (only replies with a known header are followed).
void owe_rest_of_reply(std::int32_t count, std::int32_t received, ReplyCode code);

// The last `count` bytes of a text that is not a reply, `text` (which must
// outlive the link), are owed.
void owe_text_bytes(const std::uint8_t* text, std::uint32_t count);

// Forgets everything owed: the start of a link.
void forget_late_replies();

// Whether the last read found a reply to another request.
void set_late_mismatch(bool mismatch);
bool late_mismatch();

}  // namespace probelink
