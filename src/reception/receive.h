// The receive thread, and the timed reads that take replies out of the ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>

#include "platform/sync.h"
#include "reception/late_replies.h"
#include "state/link_contract.h"
#include "state/link_state.h"

namespace probelink {

inline constexpr std::int32_t reply_short = -88;  // read_reply: the count was not delivered

// What the caller's thread and a receive thread share. The thread keeps its
// own reference, so this outlives a thread that is left to end by itself.
struct ReceiveControl {
    const LinkOps* ops = nullptr;  // the link's operations, as they were at its start
    LinkKind kind;
    LinkHandle handle;
    std::atomic<bool> stop{false};
    std::uint64_t generation = 0;  // the ring's, for this thread's link

    Lock lock;
    Signal ended_signal;
    bool ended = false;  // guarded by lock
};

// Starts the receive thread for the link just opened, of `kind`, with its
// operations `ops`: empties the ring, forgets what earlier links still owed,
// lets the caller read the link itself where the link can be read so, and
// runs receive_thread. Null when no thread could be made.
ReceiveThread* start_receive_thread(const LinkOps& ops, LinkKind kind, LinkHandle handle);

// Stops the recorded receive thread: tells it to stop, wakes the link's wait
// (the link's wake operation), waits for its end (at most 500 ms on USB,
// 5000 ms otherwise) and clears the record; from then on the caller reads
// the link no more and a read ends at once. A thread that has not ended by
// then is left to end by itself; it stores nothing more. True when no thread
// is left running.
bool stop_receive_thread();

inline constexpr std::int32_t wait_slice_ms = 100;

// The number of slices of 100 ms that one reply read may wait: 30 on TCP, 60
// on serial and USB, times the wait multiplier; for the current link, or for
// a given one.
std::int32_t wait_slices(LinkKind kind, std::int32_t multiplier);
std::int32_t wait_slices();

// Waits for input for at most the read's wait, then takes up to `count`
// bytes: the number taken, or ring_empty. A count of 0 or less takes nothing
// and gives ring_empty at once.
std::int32_t ring_read(std::uint8_t* destination, std::int32_t count);

// Takes exactly `count` bytes into `destination`, as they come, within the
// read's wait counted from the start of the call: 0 when they all came,
// reply_short otherwise. The bytes that did come are at the start of the
// destination. A negative count takes nothing and fails at once.
//
// Bytes still owed by earlier replies that came too late are dropped as they
// arrive, before this reply's first byte, with stray bytes among them that
// cannot begin a reply; a late reply is known by its header (see skip_owed).
// With a `code`, bytes ahead of the reply that cannot begin one (anything but
// a frame marker) are stray and dropped as they come, within the read's
// wait; a reply that begins with a frame marker and another code fails at
// once, and what is unread then is dropped. The read ends at once when the
// receive thread has ended and nothing is left. A read that fails leaves the
// rest of its reply owed.
std::int32_t read_reply(std::uint8_t* destination, std::int32_t count, ReplyCode code = std::nullopt);

// As read_reply, but goes on from `received` bytes already in the
// destination, and leaves the new total there.
std::int32_t read_reply_more(std::uint8_t* destination, std::int32_t count, std::int32_t& received,
                             ReplyCode code = std::nullopt);

// After read_reply_more has failed for the last time: the rest of the reply
// is owed (read_reply does this itself).
void owe_rest(std::int32_t count, std::int32_t received, ReplyCode code);

// After a read of a text that is not a reply (the serial service's echo)
// that did not bring all of it: its last `count` bytes, `text` (which must
// outlive the link), are owed. Should they come late, they are dropped as
// they come, in their place among the late replies.
void owe_text(const std::uint8_t* text, std::uint32_t count);

// Whether another read could still bring the rest of a reply: false once
// the input has ended and the last read took nothing new (nothing left, or
// what is left cannot begin the reply), or after a reply that answered
// another request.
bool reply_can_still_come();

// Before a request goes out: drops what earlier replies still owe and what is
// unread now, as far as it has come, so that none of it becomes the head of
// the next reply. `next` is the code that the request's reply must carry, if
// it is checked: a late reply owed with that code is given up for nothing
// but a header with that code.
void settle_before_request(ReplyCode next = std::nullopt);

// The span of one exchange: from the request to its last read the link is
// the caller's to read, and the receive thread stands aside.
class ExchangeTurn {
public:
    ExchangeTurn();
    ~ExchangeTurn();
    ExchangeTurn(const ExchangeTurn&) = delete;
    ExchangeTurn& operator=(const ExchangeTurn&) = delete;
};

// Drops what earlier replies owe as it comes, waiting at most one read's
// wait: before a read that takes whatever comes (the serial service's echo).
void skip_owed_replies();

}  // namespace probelink
