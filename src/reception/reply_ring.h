// The ring between the receive thread, which stores what the link delivers,
// and the caller's thread, which takes each reply out of it. Input that comes
// while the caller waits for it goes straight into the caller's buffer
// instead, as much as the caller still needs; the ring holds only what
// nobody is waiting for.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"
#include "platform/sync.h"

namespace probelink {

inline constexpr std::uint32_t ring_size = 4096;
inline constexpr std::int32_t ring_empty = -52;   // a read that found nothing
inline constexpr std::int32_t input_ended = -53;  // nothing unread, and the receive thread has ended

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

    // --- Receive thread ---

    // Where the next receive goes: straight into the buffer of a reader that
    // is waiting (when `direct_allowed`, the thread's `stop` is not set,
    // nothing is unread, the reader still needs bytes and no other store
    // fills its buffer now), or into the thread's own buffer `own` of `size`.
    // A direct store must be ended by end_store before the thread blocks.
    // A thread that was stopped, and may still run because it was left to
    // end by itself, so never writes into the buffer of a later reader.
    struct Store {
        std::uint8_t* destination;
        std::int32_t size;
        bool direct;
    };
    Store begin_store(std::uint8_t* own, std::int32_t size, bool direct_allowed, const std::atomic<bool>& stop);

    // `count` bytes (none when 0 or less) arrived where the store said. Bytes
    // in the thread's own buffer are appended; false when the thread is to
    // stop instead (see append).
    bool end_store(const Store& store, std::int32_t count, const std::atomic<bool>& stop);

    // Appends all `count` bytes, waiting for room while the ring is full.
    // Gives up when `stop` is set (false), or when the unread input is
    // dropped after the bytes came in, i.e. when `epoch` is no longer the
    // ring's (the bytes are dropped too).
    bool append(const std::uint8_t* bytes, std::uint32_t count, std::uint64_t epoch, const std::atomic<bool>& stop);

    // The receive thread has ended: nothing more will come, and a waiting
    // reader stops waiting.
    void end_input();

    // --- Caller's thread ---

    // Takes up to `count` bytes, waiting until `deadline` for `least` of them
    // (1 unless said otherwise) or for the end of input: the number taken, 0
    // when none came in time, or input_ended when none is left and none can
    // come. Input that comes meanwhile goes straight into `destination` for
    // as long as the reader waits, so a long reply crosses no ring. A
    // bounded spin of about the recent reply times comes before each sleep.
    std::int32_t take(std::uint8_t* destination, std::int32_t count, Clock::time_point deadline,
                      std::int32_t least = 1);

    // Takes up to `count` unread bytes at once: the number taken, or
    // ring_empty when there are none (or `count` is negative).
    std::int32_t take_now(std::uint8_t* destination, std::int32_t count);

    // Copies up to `count` unread bytes without taking them: the number copied.
    std::uint32_t peek(std::uint8_t* destination, std::uint32_t count);
    // Drops up to `count` unread bytes: the number dropped.
    std::uint32_t discard(std::uint32_t count);
    // Waits until at least `count` bytes are unread (true), or until the
    // deadline or the end of input (false).
    bool wait_for_count(std::uint32_t count, Clock::time_point deadline);

    // Drops every unread byte, also bytes that the receive thread holds back
    // for want of room.
    void drop_unread();

    // Empties the ring, forgets an ended input: the start of a thread.
    void restart();

    // Wakes a receive thread that waits for room, so that it sees its stop.
    void wake_writer();

    bool ended();
    State state();
    std::uint64_t epoch() const { return epoch_.load(); }

private:
    void copy_in(const std::uint8_t* bytes, std::uint32_t count);
    std::uint32_t copy_out(std::uint8_t* destination, std::uint32_t count, bool consume);
    void empty_locked();
    void notify_reader_locked();
    void spin_for_input(std::uint64_t seen, Clock::duration budget);

    Lock lock_;
    Signal input_;  // the reader sleeps on it: bytes stored, a direct store ended, input ended
    Signal room_;   // the receive thread sleeps on it: room made, a stop, a drop
    bool reader_sleeps_ = false;
    bool writer_sleeps_ = false;
    std::uint8_t bytes_[ring_size] = {};
    std::uint32_t read_index_ = 0;
    std::uint32_t write_index_ = 0;
    std::uint32_t count_ = 0;
    bool ended_ = false;
    std::atomic<std::uint64_t> epoch_{0};

    // The waiting reader's buffer, while it waits.
    struct Waiting {
        std::uint8_t* destination = nullptr;
        std::uint32_t wanted = 0;
        std::uint32_t got = 0;
        bool active = false;
        bool filling = false;  // the receive thread is receiving into it
    } waiting_;
    // Counts every change a spinning reader waits for, so that it can watch
    // for one without the lock.
    std::atomic<std::uint64_t> changes_{0};
    // How long recent replies took to come, for the spin (caller's thread).
    Clock::duration typical_wait_{};
};

// The process's ring: made when the library is loaded, gone when unloaded.
ReplyRing& reply_ring();

}  // namespace probelink
