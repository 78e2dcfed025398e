// The ring between the receive thread, which stores what the link delivers,
// and the caller's thread, which takes each reply out of it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"
#include "platform/event.h"

namespace probelink {

inline constexpr std::uint32_t ring_size = 4096;
inline constexpr std::int32_t ring_empty = -52;  // a read that found nothing

// The ring counts its unread bytes, so that a full ring is never taken for an
// empty one. Unread bytes run from the read index on, across the end of the
// ring; a read that leaves the ring empty sets both indices to 0.
class ReplyRing {
public:
    struct State {
        std::uint32_t read_index;
        std::uint32_t write_index;
        std::uint32_t count;
    };

    // Receive thread: appends all `count` bytes, waiting for room while the
    // ring is full. Gives up when `stop` is set (false) or when the unread
    // input is dropped after the bytes came in, i.e. when `epoch` is no longer
    // the ring's epoch (the bytes are then dropped too).
    bool append(const std::uint8_t* bytes, std::uint32_t count, std::uint64_t epoch, const std::atomic<bool>& stop);

    // Receive thread on USB: replaces the ring's contents with the first
    // min(count, 4096) bytes. Nothing is stored once `stop` is set.
    void replace(const std::uint8_t* bytes, std::uint32_t count, const std::atomic<bool>& stop);

    // Takes up to `count` unread bytes at once: the number taken, or
    // ring_empty when there are none (or `count` is negative).
    std::int32_t take(std::uint8_t* destination, std::int32_t count);

    // Waits for the data-ready event (set after every store) until `deadline`.
    bool wait_for_data(Clock::time_point deadline) { return data_ready_.wait_until(deadline); }

    // Drops every unread byte, also bytes that the receive thread holds back
    // for want of room.
    void drop_unread();

    // Empties the ring and clears the data-ready event: the start of a thread.
    void restart();

    // Wakes a receive thread that waits for room, so that it sees its stop.
    void wake_writer();

    std::uint64_t epoch() const { return epoch_.load(); }
    State state();
    bool data_ready_is_set() { return data_ready_.is_set(); }

private:
    void copy_in(const std::uint8_t* bytes, std::uint32_t count);
    void empty_locked();

    std::mutex lock_;
    std::condition_variable room_;
    AutoResetEvent data_ready_;
    std::uint8_t bytes_[ring_size] = {};
    std::uint32_t read_index_ = 0;
    std::uint32_t write_index_ = 0;
    std::uint32_t count_ = 0;
    std::atomic<std::uint64_t> epoch_{0};
};

// The process's ring: made when the library is loaded, gone when unloaded.
ReplyRing& reply_ring();

}  // namespace probelink
