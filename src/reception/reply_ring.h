// The ring between the receive thread, which stores what the link delivers
// while nobody waits for it, and the caller's thread, which takes each reply.
//
// On links that the caller can read itself (TCP, serial), one thread at a
// time reads the link. A caller that needs input and finds the ring empty
// takes the link over: the receive thread, nudged out of its wait, stores
// what it already has and stands aside, and the caller reads straight into
// its own buffer, woken by the link itself when the last byte is there. Once
// the caller is done, and after a short linger (so that back-to-back
// exchanges do not hand the link to and fro), the receive thread reads on
// into the ring. On other links (USB) only the receive thread reads, and the
// caller waits for what it stores.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"
#include "platform/sync.h"
#include "state/link_contract.h"
#include "state/link_state.h"

namespace probelink {

inline constexpr std::uint32_t ring_size = 4096;
inline constexpr std::int32_t ring_empty = -52;   // a read that found nothing
inline constexpr std::int32_t input_ended = -53;  // nothing unread, and the link gives nothing more

// How long the receive thread leaves the link to the caller after the
// caller is done with it. Not a limit of the behaviour, so never scaled.
inline constexpr std::chrono::milliseconds link_linger{10};
// While callers keep a TCP link, the receive thread looks whether it is free
// after a linger, then after twice as long each time, up to this. (On a
// serial line it looks after every linger: a line's input buffer is small
// and a late reply must not overflow it while nobody reads.)
inline constexpr std::chrono::milliseconds link_look_most{640};

// On links that only the receive thread reads (USB), a reader whose reply
// usually comes within this spins for it before it sleeps; replies that take
// longer are not worth a core, and the thread that would answer may need it.
inline constexpr std::chrono::microseconds reply_spin_cap{60};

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

    // On a link the caller may read: waits until the link is the thread's
    // to read (no caller holds or wants it, and the linger after the last
    // one has passed). While a caller has it, the thread looks again after a
    // linger, then after twice as long each time up to `look_most`. False when `stop` is set or the thread is not of the
    // ring's current link (`generation`, from restart): the thread ends.
    bool enter_link(std::uint64_t generation, const std::atomic<bool>& stop,
                    Clock::duration look_most = link_linger);
    // Gives the link back, after every byte read is stored.
    void leave_link(std::uint64_t generation);

    // Appends all `count` bytes, waiting for room while the ring is full.
    // Gives up when `stop` is set (false), or when the unread input is
    // dropped after the bytes came in, i.e. when `epoch` is no longer the
    // ring's (the bytes are dropped too).
    bool append(const std::uint8_t* bytes, std::uint32_t count, std::uint64_t epoch, const std::atomic<bool>& stop);

    // The link gives nothing more: a waiting reader stops waiting.
    void end_input();

    // --- Caller's thread ---

    // Takes up to `count` bytes, waiting until `deadline` for `least` of them
    // (1 unless said otherwise) or for the end of input: the number taken, 0
    // when none came in time, or input_ended when none is left and none can
    // come. On a link the caller may read, input that the ring does not hold
    // yet is read straight into `destination`.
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
    // deadline or the end of input (false). On a link the caller may read,
    // the caller reads them into the ring itself.
    bool wait_for_count(std::uint32_t count, Clock::time_point deadline);

    // An exchange begins: the caller will want the link. A receive thread
    // that reads it is nudged now, so that it stands aside while the request
    // goes out. Every claim is ended by a release.
    void claim_link();
    // Before a request: the link is taken (the receive thread given at most
    // `bound` to stand aside) and what has come on it so far is moved into
    // the ring, so that it can be judged and dropped there.
    void gather_arrived(Clock::duration bound);
    // The exchange is over: the link goes back to the receive thread after
    // the linger.
    void release_link();

    // Drops every unread byte, also bytes that the receive thread holds back
    // for want of room.
    void drop_unread();

    // Empties the ring, forgets an ended input and any claim: the start of a
    // receive thread, for a link that the caller may read through `reader`
    // (or not, when it has no read). The thread's generation.
    std::uint64_t restart(const LinkReader& reader = {});
    // The receive thread has been stopped: the caller reads the link no
    // more, nothing more will come, and what was not read is dropped.
    void detach_link();

    // Wakes a receive thread that waits for room or for the link, so that it
    // sees its stop.
    void wake_writer();

    bool ended();
    State state();
    // Every byte ever taken, dropped or read straight into a reader's
    // buffer: whether a read made any progress at all.
    std::uint64_t consumed();
    std::uint64_t epoch() const { return epoch_.load(); }

private:
    enum class Holder { none, thread, caller };

    void copy_in(const std::uint8_t* bytes, std::uint32_t count);
    std::uint32_t copy_out(std::uint8_t* destination, std::uint32_t count, bool consume);
    void empty_locked();
    void notify_reader_locked();
    bool hold_link(std::unique_lock<Lock>& lock, Clock::time_point deadline, bool ring_first);
    std::int32_t read_into_ring(std::unique_lock<Lock>& lock, std::uint32_t least, Clock::time_point deadline);
    void end_use(std::unique_lock<Lock>& lock);
    void give_back_locked();
    std::int32_t take_stored(std::unique_lock<Lock>& lock, std::uint8_t* destination, std::uint32_t wanted,
                             Clock::time_point deadline);
    void spin_for_input(std::uint64_t seen, Clock::duration budget);

    Lock lock_;
    Signal input_;  // the reader sleeps on it: bytes stored, the link given back, input ended
    Signal room_;   // the receive thread sleeps on it: room made, the link free, a stop, a drop
    bool reader_sleeps_ = false;
    bool writer_sleeps_ = false;
    std::uint8_t bytes_[ring_size] = {};
    std::uint32_t read_index_ = 0;
    std::uint32_t write_index_ = 0;
    std::uint32_t count_ = 0;
    bool ended_ = false;
    std::atomic<std::uint64_t> epoch_{0};
    std::uint64_t consumed_ = 0;

    // Who reads the link (links the caller may read).
    LinkReader reader_;
    std::uint64_t generation_ = 0;
    Holder holder_ = Holder::none;
    int claims_ = 0;             // exchanges in progress (0 or 1)
    bool caller_wants_ = false;  // a caller holds the link or waits for it
    bool nudged_ = false;        // the thread holding the link has been nudged
    Clock::time_point released_at_{};

    // Counts every change a spinning reader waits for, so that it can watch
    // for one without the lock (links the caller cannot read).
    std::atomic<std::uint64_t> changes_{0};
    // How long recent replies took to come, for the spin (caller's thread).
    Clock::duration typical_wait_{};
};

// The process's ring. It is never destroyed: a receive thread that is still
// running when the process ends may be waiting on its lock or signals.
ReplyRing& reply_ring();

}  // namespace probelink
