// The contract between the reception and the links: the operations that
// each link provides (LinkOps), the caller's own access to a link it may read
// itself (LinkReader) and the room a read may spill into (LinkSpill). The
// links implement it and the reception calls it; neither includes the
// other.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "state/connect_target.h"
#include "state/link_state.h"

namespace probelink {

struct ReceiveControl;

// Where a read of the caller's may put what comes behind the bytes it was
// asked for, in the same receive: the ring's free room. `taken` says how
// many went there.
struct LinkSpill {
    std::uint8_t* buffer = nullptr;
    std::int32_t size = 0;
    std::int32_t taken = 0;
};

// One link's branch of each operation. Contracts:
// - connect: opens the link named by the target; 0 with `handle` set (none
//   for USB), or the link's own failure code with `handle` left as none.
//   May block (the TCP connect waits up to 6 s).
// - send: hands `length` bytes to the link; 0 when they are handed over,
//   otherwise the link's failure code. `reply_length` is used by USB only.
// - receive: runs on the receive thread; blocks until input comes. Positive:
//   the count placed at the start of `buffer` (never more than `size`);
//   0: nothing received; negative: the link has failed or is closed.
// - close: ends the link held in LinkState's handle. Does not block for long.
// - request_step: USB only (null elsewhere). Runs on the receive thread at
//   the head of every pass; false ends the thread. May set `receive_size`.
// - wait_input: optional. Runs on the receive thread before each receive and
//   blocks without limit: 1 when input is there (the receive that follows
//   then does not block, and may go straight into a waiting reader's
//   buffer), 0 when woken or for nothing, negative when the link failed.
//   Links without it block inside receive, always into the thread's own
//   buffer.
// - wake: called by stop_receive_thread from the caller's thread, with the
//   handle the thread was started with: makes a wait_input or receive in
//   progress return at once, and every later one too. Null where closing
//   the link already does that.
// - read: optional (TCP, serial), with nudge. Runs on the caller's thread
//   while the receive thread stands aside: waits until `deadline` for at
//   least `least` bytes (0: does not wait), and takes what else has come,
//   up to `most`, into `buffer`. The count taken (fewer than `least` when
//   the deadline passed), or negative when the link has failed or closed
//   and nothing was taken; once negative, every later read is too. With a
//   `spill`, bytes that came behind `most` may go there in the same receive
//   (a link that cannot tell cheaply what has come reads no further).
// - nudge: from the caller's thread: makes a wait_input or receive of the
//   receive thread in progress return soon with what it has (0 when
//   nothing), once; a nudge that finds none in progress may end the next
//   one early instead.
struct LinkOps {
    std::int32_t (*connect)(const ConnectTarget& target, LinkHandle& handle);
    std::int32_t (*send)(const std::uint8_t* bytes, std::uint32_t length, std::int32_t reply_length);
    std::int32_t (*receive)(std::int32_t size, std::uint8_t* buffer, LinkHandle handle);
    void (*close)();
    bool (*request_step)(ReceiveControl& control, std::int32_t& receive_size);
    std::int32_t (*wait_input)(LinkHandle handle) = nullptr;
    void (*wake)(LinkHandle handle) = nullptr;
    std::int32_t (*read)(LinkHandle handle, std::uint8_t* buffer, std::int32_t least, std::int32_t most,
                         Clock::time_point deadline, LinkSpill* spill) = nullptr;
    void (*nudge)(LinkHandle handle) = nullptr;
};

// The caller's own access to a link that it may read itself: the link's
// read and nudge (see LinkOps).
struct LinkReader {
    decltype(LinkOps::read) read = nullptr;
    void (*nudge)(LinkHandle handle) = nullptr;
    LinkHandle handle = no_handle;
};

}  // namespace probelink
