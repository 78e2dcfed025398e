#include "reception/reply_ring.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace probelink {
namespace {

// The reader spins for about twice the recent reply time before it sleeps,
// never longer than the cap: replies that take longer than that are not
// worth a core, and the thread that would answer may need it.
constexpr Clock::duration spin_cap = std::chrono::microseconds(60);
constexpr Clock::duration spin_floor = std::chrono::microseconds(5);

Clock::duration spin_budget(Clock::duration typical) {
    if (typical > spin_cap) return Clock::duration::zero();
    return std::min(spin_cap, 2 * typical + spin_floor);
}

}  // namespace

ReplyRing& reply_ring() {
    static ReplyRing ring;
    return ring;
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

ReplyRing::Store ReplyRing::begin_store(std::uint8_t* own, std::int32_t size, bool direct_allowed,
                                        const std::atomic<bool>& stop) {
    std::lock_guard<Lock> lock(lock_);
    Waiting& w = waiting_;
    // The stop is set before the next link's thread starts, so a thread that
    // sees it unset here stores for a reader of its own link, which waits for
    // the store to end before it leaves.
    if (direct_allowed && !stop.load() && w.active && !w.filling && count_ == 0 && w.got < w.wanted) {
        w.filling = true;
        return {w.destination + w.got, static_cast<std::int32_t>(w.wanted - w.got), true};
    }
    return {own, size, false};
}

bool ReplyRing::end_store(const Store& store, std::int32_t count, const std::atomic<bool>& stop) {
    if (!store.direct) {
        // The bytes came in now, after any drop that came before them.
        return count <= 0 || append(store.destination, static_cast<std::uint32_t>(count), epoch_.load(), stop);
    }
    std::lock_guard<Lock> lock(lock_);
    waiting_.filling = false;
    // Never trust a link to have stayed within the size it was given.
    if (count > 0) waiting_.got += std::min(static_cast<std::uint32_t>(count), waiting_.wanted - waiting_.got);
    notify_reader_locked();
    return true;
}

bool ReplyRing::append(const std::uint8_t* bytes, std::uint32_t count, std::uint64_t epoch,
                       const std::atomic<bool>& stop) {
    std::unique_lock<Lock> lock(lock_);
    while (count > 0) {
        if (stop.load()) return false;
        if (epoch != epoch_.load()) return true;
        const std::uint32_t k = std::min(count, ring_size - count_);
        if (k > 0) {
            copy_in(bytes, k);
            bytes += k;
            count -= k;
            notify_reader_locked();
            continue;
        }
        writer_sleeps_ = true;
        room_.wait(lock);
        writer_sleeps_ = false;
    }
    return true;
}

void ReplyRing::end_input() {
    std::lock_guard<Lock> lock(lock_);
    ended_ = true;
    notify_reader_locked();
}

void ReplyRing::spin_for_input(std::uint64_t seen, Clock::duration budget) {
    if (budget <= Clock::duration::zero()) return;
    const Clock::time_point start = Clock::now();
    const Clock::time_point yield_from = start + budget / 2;
    const Clock::time_point end = start + budget;
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            if (changes_.load(std::memory_order_acquire) != seen) return;
            cpu_relax();
        }
        const Clock::time_point now = Clock::now();
        if (now >= end) return;
        if (now >= yield_from) std::this_thread::yield();
    }
}

std::int32_t ReplyRing::take(std::uint8_t* destination, std::int32_t count, Clock::time_point deadline,
                             std::int32_t least) {
    if (count <= 0) return 0;
    const auto wanted = static_cast<std::uint32_t>(count);
    const auto enough = static_cast<std::uint32_t>(std::clamp(least, 1, count));
    std::unique_lock<Lock> lock(lock_);
    if (count_ > 0) return static_cast<std::int32_t>(copy_out(destination, wanted, true));
    if (ended_) return input_ended;
    const Clock::time_point posted = Clock::now();
    if (posted >= deadline) return 0;

    waiting_ = {destination, wanted, 0, true, false};
    // Bytes that reach the ring while the reader waits came from a receive
    // that began before it did, and come first.
    const auto arrived = [&] { return waiting_.got >= enough || count_ > 0 || ended_; };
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
    // The receive thread may be receiving into this buffer right now, from
    // input that is already there: let it finish before the buffer goes.
    while (waiting_.filling) {
        reader_sleeps_ = true;
        input_.wait(lock);
        reader_sleeps_ = false;
    }
    waiting_.active = false;
    const std::uint32_t got = waiting_.got;

    if (got > 0 || count_ > 0) {
        // One slow reply must not stop the spin for the many fast ones: a
        // sample counts at most twice the cap.
        const Clock::duration took = std::min<Clock::duration>(Clock::now() - posted, 2 * spin_cap);
        typical_wait_ += (took - typical_wait_) / 8;
    }
    if (got > 0) return static_cast<std::int32_t>(got);
    if (count_ > 0) return static_cast<std::int32_t>(copy_out(destination, wanted, true));
    return ended_ ? input_ended : 0;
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
    read_index_ = (read_index_ + k) % ring_size;
    count_ -= k;
    if (count_ == 0) empty_locked();
    if (k > 0 && writer_sleeps_) room_.notify_all();
    return k;
}

bool ReplyRing::wait_for_count(std::uint32_t count, Clock::time_point deadline) {
    std::unique_lock<Lock> lock(lock_);
    while (count_ < count && !ended_ && Clock::now() < deadline) {
        reader_sleeps_ = true;
        input_.wait_until(lock, deadline);
        reader_sleeps_ = false;
    }
    return count_ >= count;
}

void ReplyRing::drop_unread() {
    std::lock_guard<Lock> lock(lock_);
    ++epoch_;
    empty_locked();
    room_.notify_all();
}

void ReplyRing::restart() {
    std::lock_guard<Lock> lock(lock_);
    empty_locked();
    ended_ = false;
    waiting_ = {};
}

void ReplyRing::wake_writer() {
    std::lock_guard<Lock> lock(lock_);
    room_.notify_all();
}

bool ReplyRing::ended() {
    std::lock_guard<Lock> lock(lock_);
    return ended_;
}

ReplyRing::State ReplyRing::state() {
    std::lock_guard<Lock> lock(lock_);
    return {read_index_, write_index_, count_};
}

}  // namespace probelink
