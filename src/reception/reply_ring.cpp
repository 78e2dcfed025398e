#include "reception/reply_ring.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/thread.h"

namespace probelink {
namespace {

// On links that only the receive thread reads (USB), the reader spins for
// about twice the recent reply time before it sleeps, never longer than the
// cap (reply_spin_cap).
constexpr Clock::duration spin_cap = reply_spin_cap;
constexpr Clock::duration spin_floor = std::chrono::microseconds(5);

Clock::duration spin_budget(Clock::duration typical) {
    if (typical > spin_cap) return Clock::duration::zero();
    return std::min(spin_cap, 2 * typical + spin_floor);
}

}  // namespace

ReplyRing& reply_ring() {
    // Made in static storage and never destroyed: a receive thread still
    // running while the process exits may be waiting on its lock or signals,
    // and a destroyed signal would hang or break that exit.
    alignas(ReplyRing) static unsigned char storage[sizeof(ReplyRing)];
    static ReplyRing* const ring = new (storage) ReplyRing;
    return *ring;
}

void ReplyRing::copy_in(const std::uint8_t* bytes, std::uint32_t count) {
    if (count == 0) return;
    const std::uint32_t first = std::min(count, ring_size - write_index_);
    std::memcpy(bytes_ + write_index_, bytes, first);
    std::memcpy(bytes_, bytes + first, count - first);
    write_index_ = (write_index_ + count) % ring_size;
    count_ += count;
}

std::uint32_t ReplyRing::copy_out(std::uint8_t* destination, std::uint32_t count, bool consume) {
    const std::uint32_t k = std::min(count, count_);
    if (k == 0) return 0;
    const std::uint32_t first = std::min(k, ring_size - read_index_);
    std::memcpy(destination, bytes_ + read_index_, first);
    std::memcpy(destination + first, bytes_, k - first);
    if (consume) {
        consumed_ += k;
        read_index_ = (read_index_ + k) % ring_size;
        count_ -= k;
        if (count_ == 0) empty_locked();
        if (writer_sleeps_) room_.notify_all();
    }
    return k;
}

void ReplyRing::empty_locked() { read_index_ = write_index_ = count_ = 0; }

void ReplyRing::notify_reader_locked() {
    changes_.fetch_add(1, std::memory_order_release);
    if (reader_sleeps_) input_.notify_all();
}

// --- Receive thread ---

bool ReplyRing::enter_link(std::uint64_t generation, const std::atomic<bool>& stop, Clock::duration look_most) {
    std::unique_lock<Lock> lock(lock_);
    Clock::duration look = link_linger;
    for (;;) {
        if (stop.load() || generation != generation_) return false;
        if (!caller_wants_ && holder_ == Holder::none) {
            const Clock::time_point free_from = released_at_ + link_linger;
            if (Clock::now() >= free_from) {
                holder_ = Holder::thread;
                nudged_ = false;
                return true;
            }
            room_.wait_until(lock, free_from);
            continue;
        }
        // A caller has the link: look again after a while, or at the stop.
        // Waking now and then costs less than waking at every release; while
        // callers go on using the link, the looks grow rarer.
        room_.wait_until(lock, Clock::now() + look);
        look = std::min<Clock::duration>(2 * look, std::max<Clock::duration>(look_most, link_linger));
    }
}

void ReplyRing::leave_link(std::uint64_t generation) {
    std::lock_guard<Lock> lock(lock_);
    if (generation != generation_ || holder_ != Holder::thread) return;
    holder_ = Holder::none;
    nudged_ = false;
    notify_reader_locked();
}

bool ReplyRing::append(const std::uint8_t* bytes, std::uint32_t count, std::uint64_t epoch,
                       const std::atomic<bool>& stop) {
    std::unique_lock<Lock> lock(lock_);
    // On a link that only this thread reads, a sleeping reader is woken once
    // the lock is given up, so that it finds the lock free rather than waking
    // only to sleep on it again.
    const bool wake_unlocked = reader_.read == nullptr;
    bool wake = false;
    const auto finish = [&](bool result) {
        lock.unlock();
        if (wake) input_.notify_all();
        return result;
    };
    while (count > 0) {
        if (stop.load()) return finish(false);
        if (epoch != epoch_.load()) return finish(true);
        const std::uint32_t k = std::min(count, ring_size - count_);
        if (k > 0) {
            copy_in(bytes, k);
            bytes += k;
            count -= k;
            if (wake_unlocked) {
                changes_.fetch_add(1, std::memory_order_release);
                wake = wake || reader_sleeps_;
            } else {
                notify_reader_locked();
            }
            continue;
        }
        // The reader must hear of what is stored before this thread sleeps
        // for the room it makes.
        if (wake) input_.notify_all();
        wake = false;
        writer_sleeps_ = true;
        room_.wait(lock);
        writer_sleeps_ = false;
    }
    return finish(true);
}

void ReplyRing::end_input() {
    std::lock_guard<Lock> lock(lock_);
    ended_ = true;
    notify_reader_locked();
}

// --- Caller's thread ---

// Makes the link the caller's, nudging the receive thread out of it and
// waiting for it to stand aside: true when the caller holds it; false when
// the input ended, the thread waits for room in a full ring (the caller must
// take what is unread first), the deadline passed, or, with `ring_first`,
// the ring holds bytes (they come first).
bool ReplyRing::hold_link(std::unique_lock<Lock>& lock, Clock::time_point deadline, bool ring_first) {
    caller_wants_ = true;
    for (;;) {
        if (ring_first && count_ > 0) return false;
        if (holder_ == Holder::caller) return true;
        if (holder_ == Holder::none) {
            holder_ = Holder::caller;
            return true;
        }
        if (ended_) return false;
        // A thread that waits for room in a full ring needs the caller to
        // take first; once the ring has room it goes on, stores, and stands
        // aside.
        if (writer_sleeps_ && count_ > 0) return false;
        if (!nudged_) {
            nudged_ = true;
            const LinkReader reader = reader_;
            lock.unlock();
            reader.nudge(reader.handle);
            lock.lock();
            continue;
        }
        if (Clock::now() >= deadline) return false;
        reader_sleeps_ = true;
        input_.wait_until(lock, deadline);
        reader_sleeps_ = false;
    }
}

// The caller holds the link: reads at least `least` bytes (none: only what
// has come) into the ring's free run at its write index. The receive thread
// stands aside meanwhile and stores nothing, so the bytes can be read in
// place without the lock. The count read, or input_ended.
std::int32_t ReplyRing::read_into_ring(std::unique_lock<Lock>& lock, std::uint32_t least, Clock::time_point deadline) {
    const std::uint32_t at = write_index_;
    const std::uint32_t run = std::min(ring_size - count_, ring_size - at);
    if (run == 0) return 0;
    const LinkReader reader = reader_;
    lock.unlock();
    const std::int32_t n = reader.read(reader.handle, bytes_ + at, static_cast<std::int32_t>(std::min(least, run)),
                                       static_cast<std::int32_t>(run), deadline, nullptr);
    lock.lock();
    if (n < 0) {
        ended_ = true;
        return input_ended;
    }
    const auto k = std::min(static_cast<std::uint32_t>(n), run);
    write_index_ = (at + k) % ring_size;
    count_ += k;
    return static_cast<std::int32_t>(k);
}

// A read outside an exchange gives the link back as soon as it is done.
void ReplyRing::end_use(std::unique_lock<Lock>&) {
    if (claims_ == 0) give_back_locked();
}

void ReplyRing::give_back_locked() {
    if (holder_ == Holder::caller) {
        holder_ = Holder::none;
        released_at_ = Clock::now();
    }
    caller_wants_ = false;
}

std::int32_t ReplyRing::take(std::uint8_t* destination, std::int32_t count, Clock::time_point deadline,
                             std::int32_t least) {
    if (count <= 0) return 0;
    const auto wanted = static_cast<std::uint32_t>(count);
    std::unique_lock<Lock> lock(lock_);
    if (count_ > 0) return static_cast<std::int32_t>(copy_out(destination, wanted, true));
    if (ended_) return input_ended;
    if (reader_.read == nullptr) return take_stored(lock, destination, wanted, deadline);

    std::int32_t result = 0;
    if (hold_link(lock, deadline, true)) {
        // The ring is empty: what comes behind the reply in the same receive
        // goes into it, to be judged before the next request.
        const LinkReader reader = reader_;
        LinkSpill spill{bytes_, static_cast<std::int32_t>(ring_size), 0};
        lock.unlock();
        const std::int32_t n =
            reader.read(reader.handle, destination, std::clamp(least, 1, count), count, deadline, &spill);
        lock.lock();
        if (n < 0) {
            ended_ = true;
            result = input_ended;
        } else {
            result = std::min(n, count);
            consumed_ += static_cast<std::uint32_t>(result);
            const auto spilled = static_cast<std::uint32_t>(std::clamp(spill.taken, 0, spill.size));
            if (spilled > 0 && count_ == 0) {
                read_index_ = 0;
                write_index_ = spilled % ring_size;
                count_ = spilled;
            }
        }
    } else if (count_ > 0) {
        result = static_cast<std::int32_t>(copy_out(destination, wanted, true));
    } else if (ended_) {
        result = input_ended;
    }
    end_use(lock);
    return result;
}

// Links that only the receive thread reads: waits for what it stores.
std::int32_t ReplyRing::take_stored(std::unique_lock<Lock>& lock, std::uint8_t* destination, std::uint32_t wanted,
                                    Clock::time_point deadline) {
    const Clock::time_point posted = Clock::now();
    if (posted >= deadline) return 0;
    const auto arrived = [&] { return count_ > 0 || ended_; };
    Clock::duration spin_left = std::min(spin_budget(typical_wait_), deadline - posted);
    while (!arrived()) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        if (spin_left > Clock::duration::zero()) {
            const std::uint64_t seen = changes_.load(std::memory_order_acquire);
            lock.unlock();
            spin_for_input(seen, spin_left);
            lock.lock();
            spin_left -= Clock::now() - now;
            continue;
        }
        reader_sleeps_ = true;
        input_.wait_until(lock, deadline);
        reader_sleeps_ = false;
    }
    if (count_ > 0) {
        // One slow reply must not stop the spin for the many fast ones: a
        // sample counts at most twice the cap.
        const Clock::duration took = std::min<Clock::duration>(Clock::now() - posted, 2 * spin_cap);
        typical_wait_ += (took - typical_wait_) / 8;
        return static_cast<std::int32_t>(copy_out(destination, wanted, true));
    }
    return ended_ ? input_ended : 0;
}

// Gives the core away between looks: where the receive thread shares this
// core (one core, or a busy machine), it stores the reply the sooner, and
// where it does not, a yield with nothing else to run costs less than the
// pauses it replaces.
void ReplyRing::spin_for_input(std::uint64_t seen, Clock::duration budget) {
    if (budget <= Clock::duration::zero()) return;
    const Clock::time_point end = Clock::now() + budget;
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (changes_.load(std::memory_order_acquire) != seen) return;
            cpu_relax();
        }
        if (Clock::now() >= end) return;
        thread_yield();
    }
}

std::int32_t ReplyRing::take_now(std::uint8_t* destination, std::int32_t count) {
    std::lock_guard<Lock> lock(lock_);
    if (count < 0 || count_ == 0) return ring_empty;
    return static_cast<std::int32_t>(copy_out(destination, static_cast<std::uint32_t>(count), true));
}

std::uint32_t ReplyRing::peek(std::uint8_t* destination, std::uint32_t count) {
    std::lock_guard<Lock> lock(lock_);
    return copy_out(destination, count, false);
}

std::uint32_t ReplyRing::discard(std::uint32_t count) {
    std::lock_guard<Lock> lock(lock_);
    const std::uint32_t k = std::min(count, count_);
    consumed_ += k;
    read_index_ = (read_index_ + k) % ring_size;
    count_ -= k;
    if (count_ == 0) empty_locked();
    if (k > 0 && writer_sleeps_) room_.notify_all();
    return k;
}

bool ReplyRing::wait_for_count(std::uint32_t count, Clock::time_point deadline) {
    std::unique_lock<Lock> lock(lock_);
    count = std::min(count, ring_size);
    while (count_ < count && !ended_) {
        if (reader_.read != nullptr && hold_link(lock, deadline, false)) {
            // The receive thread may have stored bytes while it handed the
            // link over: ask the link only for what is still missing.
            if (count_ >= count) break;
            if (read_into_ring(lock, count - count_, deadline) < 0) break;
            if (count_ < count && Clock::now() >= deadline) break;
            continue;
        }
        if (count_ >= count || ended_ || Clock::now() >= deadline) break;
        // No link to read (USB), or a receive thread that waits for room with
        // bytes in hand and must store them before it stands aside: wait,
        // without the lock, for what it stores.
        reader_sleeps_ = true;
        input_.wait_until(lock, deadline);
        reader_sleeps_ = false;
    }
    const bool enough = count_ >= count;
    end_use(lock);
    return enough;
}

void ReplyRing::claim_link() {
    std::unique_lock<Lock> lock(lock_);
    ++claims_;
    if (reader_.read == nullptr) return;
    caller_wants_ = true;
    if (holder_ == Holder::thread && !nudged_ && !writer_sleeps_) {
        nudged_ = true;
        const LinkReader reader = reader_;
        lock.unlock();
        reader.nudge(reader.handle);
    }
}

void ReplyRing::gather_arrived(Clock::duration bound) {
    std::unique_lock<Lock> lock(lock_);
    if (reader_.read == nullptr || ended_) return;
    if (hold_link(lock, Clock::now() + bound, false)) {
        while (count_ < ring_size && read_into_ring(lock, 0, Clock::now()) > 0) {
        }
    }
    end_use(lock);
}

void ReplyRing::release_link() {
    std::lock_guard<Lock> lock(lock_);
    if (claims_ > 0) --claims_;
    if (claims_ == 0) give_back_locked();
}

void ReplyRing::drop_unread() {
    std::lock_guard<Lock> lock(lock_);
    ++epoch_;
    consumed_ += count_;
    empty_locked();
    if (writer_sleeps_) room_.notify_all();
}

std::uint64_t ReplyRing::restart(const LinkReader& reader) {
    std::lock_guard<Lock> lock(lock_);
    empty_locked();
    ended_ = false;
    reader_ = reader.read != nullptr && reader.nudge != nullptr ? reader : LinkReader{};
    holder_ = Holder::none;
    claims_ = 0;
    caller_wants_ = false;
    nudged_ = false;
    released_at_ = Clock::time_point{};
    room_.notify_all();  // a thread of an earlier link that still waits sees it is not current
    return ++generation_;
}

void ReplyRing::detach_link() {
    std::lock_guard<Lock> lock(lock_);
    reader_ = LinkReader{};
    holder_ = Holder::none;
    caller_wants_ = false;
    ++generation_;
    ended_ = true;
    // What was never read belongs to a link that is gone.
    consumed_ += count_;
    read_index_ = 0;
    write_index_ = 0;
    count_ = 0;
    notify_reader_locked();
    room_.notify_all();
}

void ReplyRing::wake_writer() {
    std::lock_guard<Lock> lock(lock_);
    room_.notify_all();
}

bool ReplyRing::ended() {
    std::lock_guard<Lock> lock(lock_);
    return ended_;
}

std::uint64_t ReplyRing::consumed() {
    std::lock_guard<Lock> lock(lock_);
    return consumed_;
}

ReplyRing::State ReplyRing::state() {
    std::lock_guard<Lock> lock(lock_);
    return {read_index_, write_index_, count_};
}

}  // namespace probelink
