#include "reception/reply_ring.h"

#include <algorithm>
#include <cstring>

namespace probelink {

ReplyRing& reply_ring() {
    static ReplyRing ring;
    return ring;
}

void ReplyRing::copy_in(const std::uint8_t* bytes, std::uint32_t count) {
    const std::uint32_t first = std::min(count, ring_size - write_index_);
    std::memcpy(bytes_ + write_index_, bytes, first);
    std::memcpy(bytes_, bytes + first, count - first);
    write_index_ = (write_index_ + count) % ring_size;
    count_ += count;
}

void ReplyRing::empty_locked() {
    read_index_ = write_index_ = count_ = 0;
    data_ready_.reset();
}

bool ReplyRing::append(const std::uint8_t* bytes, std::uint32_t count, std::uint64_t epoch,
                       const std::atomic<bool>& stop) {
    std::unique_lock<std::mutex> lock(lock_);
    while (count > 0) {
        if (stop.load()) return false;
        if (epoch != epoch_.load()) return true;
        const std::uint32_t k = std::min(count, ring_size - count_);
        if (k > 0) {
            copy_in(bytes, k);
            bytes += k;
            count -= k;
            data_ready_.set();
            continue;
        }
        room_.wait(lock, [&] { return count_ < ring_size || stop.load() || epoch != epoch_.load(); });
    }
    return true;
}

void ReplyRing::replace(const std::uint8_t* bytes, std::uint32_t count, const std::atomic<bool>& stop) {
    std::lock_guard<std::mutex> lock(lock_);
    if (stop.load()) return;
    read_index_ = write_index_ = count_ = 0;
    copy_in(bytes, std::min(count, ring_size));
    data_ready_.set();
}

std::int32_t ReplyRing::take(std::uint8_t* destination, std::int32_t count) {
    std::lock_guard<std::mutex> lock(lock_);
    if (count < 0 || count_ == 0) {
        if (count_ == 0) empty_locked();
        return ring_empty;
    }
    const std::uint32_t k = std::min(static_cast<std::uint32_t>(count), count_);
    if (k == 0) return 0;
    const std::uint32_t first = std::min(k, ring_size - read_index_);
    std::memcpy(destination, bytes_ + read_index_, first);
    std::memcpy(destination + first, bytes_, k - first);
    read_index_ = (read_index_ + k) % ring_size;
    count_ -= k;
    if (count_ == 0) empty_locked();
    room_.notify_all();
    return static_cast<std::int32_t>(k);
}

void ReplyRing::drop_unread() {
    std::lock_guard<std::mutex> lock(lock_);
    ++epoch_;
    empty_locked();
    room_.notify_all();
}

void ReplyRing::restart() {
    std::lock_guard<std::mutex> lock(lock_);
    empty_locked();
}

void ReplyRing::wake_writer() {
    std::lock_guard<std::mutex> lock(lock_);
    room_.notify_all();
}

ReplyRing::State ReplyRing::state() {
    std::lock_guard<std::mutex> lock(lock_);
    return {read_index_, write_index_, count_};
}

}  // namespace probelink
