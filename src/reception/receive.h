// The receive thread, and the timed reads that take replies out of the ring.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "entry/link_state.h"

namespace probelink {

inline constexpr std::int32_t reply_short = -88;  // read_reply: the count was not delivered

// What the caller's thread and a receive thread share. The thread keeps its
// own reference, so this outlives a thread that is left to end by itself.
struct ReceiveControl {
    LinkKind kind;
    LinkHandle handle;
    std::atomic<bool> stop{false};

    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;  // guarded by mutex
};

// Starts the receive thread for the link just opened: empties the ring,
// clears its data-ready event, and runs receive_thread. Null when no thread
// could be made.
ReceiveThread* start_receive_thread(LinkKind kind, LinkHandle handle);

// Stops the recorded receive thread: tells it to stop, waits for its end (at
// most 500 ms on USB, 5000 ms otherwise) and clears the record. A thread that
// has not ended by then is left to end by itself; it stores nothing more.
// True when no thread is left running.
bool stop_receive_thread();

inline constexpr std::int32_t wait_slice_ms = 100;

// The number of slices of 100 ms that one reply read may wait: 30 on TCP, 60
// on serial and USB, times the wait multiplier; for the current link, or for
// a given one.
std::int32_t wait_slices(LinkKind kind, std::int32_t multiplier);
std::int32_t wait_slices();

// Waits for data for at most the read's wait, then takes up to `count`
// bytes: the number taken, or ring_empty. A negative count takes nothing and
// gives ring_empty at once.
std::int32_t ring_read(std::uint8_t* destination, std::int32_t count);

// Takes exactly `count` bytes into `destination`, as they come, within the
// read's wait counted from the start of the call: 0 when they all came,
// reply_short otherwise. The bytes that did come are at the start of the
// destination. A negative count takes nothing and fails at once.
std::int32_t read_reply(std::uint8_t* destination, std::int32_t count);

// As read_reply, but goes on from `received` bytes already in the
// destination, and leaves the new total there.
std::int32_t read_reply_more(std::uint8_t* destination, std::int32_t count, std::int32_t& received);

}  // namespace probelink
