/*
 * Plays a link in memory by putting static functions into a LinkOps table, all of them working on
 * the one shared instance. Bytes queued by deliver wait in chunks_, ordered by due time, until
 * receive_op or read_op takes them; connects, sends and closes are recorded for the test. One
 * mutex guards the queue, the flags and the record: deliver, break_link, nudge_op and close_op
 * change them under it, then notify cv_ so that a waiting receiver looks again. A test sets
 * results and the responder after install, which resets them.
 */
#include "support/fake_link.h"

#include <algorithm>
#include <cstring>

#include "reception/receive.h"

namespace probelink::testing {

FakeLink& FakeLink::instance() {
    static FakeLink link;
    return link;
}

void FakeLink::install(LinkKind kind) {
    {
        // receivers_inside_ is not cleared with the rest: a receive still inside counts itself out
        // when it leaves, which would take a cleared count below zero.
        std::lock_guard<std::mutex> lock(mutex_);
        chunks_.clear();
        closed_ = false;
        nudged_ = false;
        sent_.clear();
        connects_.clear();
        calls_.clear();
        closes_ = 0;
        kind_ = kind;
    }
    responder = nullptr;
    connect_result = 0;
    connect_handle = 0x5EED;
    send_result = 0;
    receive_overreport = 0;
    usb_receive_size = 4096;
    LinkOps& ops = ops_.emplace_back(
        LinkOps{connect_op, send_op, receive_op, close_op, kind == LinkKind::usb ? request_step_op : nullptr});
    if (kind != LinkKind::usb) {
        ops.read = read_op;
        ops.nudge = nudge_op;
    }
    replace_link_ops_for_tests(kind, &ops);
}

void FakeLink::uninstall() {
    for (LinkKind k : {LinkKind::tcp, LinkKind::serial, LinkKind::usb}) replace_link_ops_for_tests(k, nullptr);
}

void FakeLink::deliver(const Bytes& bytes, std::chrono::milliseconds delay) {
    // An empty chunk would make receive_op return 0, which is what a nudge gives.
    if (bytes.empty()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        chunks_.push_back({std::chrono::steady_clock::now() + delay, bytes});
        // Receivers look only at the front, so the earliest due must stand there: a chunk delayed
        // by 50 ms and then one without delay come out in reverse. The stable sort keeps chunks
        // with equal due times in the order of their delivery.
        std::stable_sort(chunks_.begin(), chunks_.end(), [](const Chunk& a, const Chunk& b) { return a.due < b.due; });
    }
    cv_.notify_all();
}

void FakeLink::break_link() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

std::vector<Bytes> FakeLink::sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

std::vector<ConnectTarget> FakeLink::connects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
}

int FakeLink::closes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closes_;
}

int FakeLink::receivers_inside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return receivers_inside_;
}

std::vector<std::string> FakeLink::calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

std::int32_t FakeLink::connect_op(const ConnectTarget& target, LinkHandle& handle) {
    FakeLink& f = instance();
    std::lock_guard<std::mutex> lock(f.mutex_);
    f.connects_.push_back(target);
    f.calls_.push_back("connect");
    // Reopens the fake after a close or break, even when this connect is set to fail. chunks_ is
    // left alone, so bytes queued before the connect still arrive.
    f.closed_ = false;
    if (f.connect_result == 0) {
        handle = f.kind_ == LinkKind::usb ? no_handle : f.connect_handle;
        if (f.kind_ == LinkKind::tcp) link_state().link_up = 1;
    }
    return f.connect_result;
}

std::int32_t FakeLink::send_op(const std::uint8_t* bytes, std::uint32_t length, std::int32_t) {
    FakeLink& f = instance();
    Bytes sent(bytes, bytes + length);
    {
        std::lock_guard<std::mutex> lock(f.mutex_);
        f.sent_.push_back(sent);
        f.calls_.push_back("send");
    }
    // Called with the mutex released, because a responder normally calls deliver, which locks the
    // same non-recursive mutex. A send set to fail is recorded but gets no answer.
    if (f.send_result == 0 && f.responder) f.responder(f, sent);
    return f.send_result;
}

// The caller holds mutex_. Joins as many due chunks as fit and leaves the rest of a split one at
// the front: with 3 and 6 bytes due and a size of 8, it gives 8 and keeps 1.
std::int32_t FakeLink::take_due_locked(std::uint8_t* buffer, std::int32_t size) {
    std::int32_t got = 0;
    while (got < size && !chunks_.empty() && chunks_.front().due <= std::chrono::steady_clock::now()) {
        Chunk& chunk = chunks_.front();
        const auto n = static_cast<std::int32_t>(std::min<std::size_t>(chunk.bytes.size(), size - got));
        std::memcpy(buffer + got, chunk.bytes.data(), n);
        chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + n);
        if (chunk.bytes.empty()) chunks_.pop_front();
        got += n;
    }
    return got;
}

std::int32_t FakeLink::receive_op(std::int32_t size, std::uint8_t* buffer, LinkHandle) {
    FakeLink& f = instance();
    std::unique_lock<std::mutex> lock(f.mutex_);
    ++f.receivers_inside_;
    std::int32_t result = -1;
    for (;;) {
        // Checked before the queue, so a closed link gives -1 even while bytes are still waiting.
        if (f.closed_) break;
        if (!f.chunks_.empty() && f.chunks_.front().due <= std::chrono::steady_clock::now()) {
            Chunk& chunk = f.chunks_.front();
            const auto n = static_cast<std::int32_t>(std::min<std::size_t>(chunk.bytes.size(), size));
            std::memcpy(buffer, chunk.bytes.data(), n);
            chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + n);
            if (chunk.bytes.empty()) f.chunks_.pop_front();
            // One call takes from one chunk only: 10 bytes read with size 4 come as 4, 4 and 2.
            // The overreport is added only to a full buffer, so with an overreport of 3 the first
            // two calls report 7 though 4 bytes were written.
            result = n + (n == size ? f.receive_overreport.load() : 0);
            break;
        }
        // Due data goes first. The flag is used up here, so one nudge ends one receive, and a
        // nudge sent while nobody waits ends the next receive that finds nothing due.
        if (f.nudged_) {
            f.nudged_ = false;
            result = 0;
            break;
        }
        if (f.chunks_.empty()) {
            f.cv_.wait(lock);
        } else {
            f.cv_.wait_until(lock, f.chunks_.front().due);
        }
    }
    --f.receivers_inside_;
    return result;
}

// Returns once `least` bytes are there, taking up to `most` if more are due, or at the deadline
// with what it has, possibly 0. It does not look at nudged_.
std::int32_t FakeLink::read_op(LinkHandle, std::uint8_t* buffer, std::int32_t least, std::int32_t most,
                               std::chrono::steady_clock::time_point deadline, LinkSpill*) {
    FakeLink& f = instance();
    std::unique_lock<std::mutex> lock(f.mutex_);
    std::int32_t got = 0;
    for (;;) {
        got += f.take_due_locked(buffer + got, most - got);
        if (got >= least || got == most) break;
        // Unlike receive_op, due bytes are taken before this check, so a broken link first hands
        // over what had arrived and gives -1 once nothing more is due.
        if (f.closed_) return got > 0 ? got : -1;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto until = f.chunks_.empty() ? deadline : std::min(deadline, f.chunks_.front().due);
        f.cv_.wait_until(lock, until);
    }
    return got + (got == most && got > 0 ? f.receive_overreport.load() : 0);
}

void FakeLink::nudge_op(LinkHandle) {
    FakeLink& f = instance();
    {
        std::lock_guard<std::mutex> lock(f.mutex_);
        f.nudged_ = true;
    }
    f.cv_.notify_all();
}

void FakeLink::close_op() {
    FakeLink& f = instance();
    {
        std::lock_guard<std::mutex> lock(f.mutex_);
        ++f.closes_;
        f.calls_.push_back("close");
        f.closed_ = true;
    }
    f.cv_.notify_all();
}

bool FakeLink::request_step_op(ReceiveControl& control, std::int32_t& receive_size) {
    receive_size = instance().usb_receive_size;
    return !control.stop.load();
}

}  // namespace probelink::testing
