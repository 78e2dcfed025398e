#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <numeric>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "reception/reply_ring.h"

namespace probelink {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes counting(std::size_t n, std::uint8_t from = 0) {
    Bytes b(n);
    std::iota(b.begin(), b.end(), from);
    return b;
}

class Ring : public ::testing::Test {
protected:
    void SetUp() override { ring.restart(); }
    void TearDown() override { ring.restart(); }

    bool append(const Bytes& b) {
        return ring.append(b.data(), static_cast<std::uint32_t>(b.size()), ring.epoch(), stop);
    }
    Bytes take(std::int32_t n) {
        Bytes out(n > 0 ? n : 0);
        const std::int32_t k = ring.take_now(out.data(), n);
        out.resize(k > 0 ? k : 0);
        return out;
    }

    ReplyRing& ring = reply_ring();
    std::atomic<bool> stop{false};
    std::uint8_t own[4096];
};

// Stores and reads across the end of the ring. Each case stores `a` bytes,
// takes `b`, stores `c`, then checks the indices and that a read of
// everything gives the bytes back in order.
TEST_F(Ring, StoresAndReadsAcrossTheEnd) {
    struct Case {
        std::uint32_t a, b, c;
        ReplyRing::State after;  // read index, write index, count
    };
    const Case cases[] = {
        {10, 4, 0, {4, 10, 6}},
        {10, 10, 5, {0, 5, 5}},  // emptied: both indices back to 0
        {4000, 3990, 200, {3990, 104, 210}},
        {4096, 0, 0, {0, 0, 4096}},  // full, not empty
        {4000, 100, 196, {100, 100, 4096}},
        {4095, 4095, 4096, {0, 0, 4096}},
        {4000, 3999, 96, {3999, 0, 97}},  // the write index lands on the end
    };
    for (const Case& c : cases) {
        ring.restart();
        const Bytes first = counting(c.a);
        const Bytes second = counting(c.c, static_cast<std::uint8_t>(c.a));
        ASSERT_TRUE(append(first));
        ASSERT_EQ(take(c.b), Bytes(first.begin(), first.begin() + c.b));
        ASSERT_TRUE(append(second));
        const ReplyRing::State s = ring.state();
        EXPECT_EQ(s.read_index, c.after.read_index) << c.a << "/" << c.b << "/" << c.c;
        EXPECT_EQ(s.write_index, c.after.write_index) << c.a << "/" << c.b << "/" << c.c;
        EXPECT_EQ(s.count, c.after.count) << c.a << "/" << c.b << "/" << c.c;

        Bytes expected(first.begin() + c.b, first.end());
        expected.insert(expected.end(), second.begin(), second.end());
        EXPECT_EQ(take(5000), expected);
        EXPECT_EQ(ring.state().count, 0u);
        EXPECT_EQ(ring.state().read_index, 0u);
    }
}

TEST_F(Ring, AnEmptyRingAndANegativeCountGiveNothing) {
    std::uint8_t out[4] = {7, 7, 7, 7};
    EXPECT_EQ(ring.take_now(out, 4), ring_empty);
    ASSERT_TRUE(append(counting(3)));
    EXPECT_EQ(ring.take_now(out, -1), ring_empty);
    EXPECT_EQ(out[0], 7) << "nothing copied";
    EXPECT_EQ(ring.state().count, 3u);
    EXPECT_EQ(ring.take_now(out, 0), 0);
}

// More input than the ring holds: the writer waits for room instead of
// overwriting or dropping, and every byte comes out in order.
TEST_F(Ring, AFullRingMakesTheWriterWaitForRoom) {
    const Bytes input = counting(10000);
    std::thread writer([&] { EXPECT_TRUE(append(input)); });
    Bytes got;
    while (got.size() < input.size()) {
        if (ring.state().count == ring_size || ring.state().count + got.size() == input.size()) {
            const Bytes part = take(1500);
            got.insert(got.end(), part.begin(), part.end());
        } else {
            std::this_thread::yield();
        }
    }
    writer.join();
    EXPECT_EQ(got, input);
}

TEST_F(Ring, AWriterWaitingForRoomGivesUpOnStopOrDrop) {
    ASSERT_TRUE(append(counting(4096)));
    std::thread stopped([&] { EXPECT_FALSE(append(counting(10))); });
    while (ring.state().count != ring_size) std::this_thread::yield();
    stop = true;
    ring.wake_writer();
    stopped.join();
    EXPECT_EQ(ring.state().count, 4096u);

    stop = false;
    const std::uint64_t before = ring.epoch();  // the bytes came in before the drop
    const Bytes late = counting(10);
    std::thread dropped([&] { EXPECT_TRUE(ring.append(late.data(), 10, before, stop)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ring.drop_unread();
    dropped.join();
    EXPECT_EQ(ring.state().count, 0u) << "the bytes held back are dropped with the rest";
}

// The end of input wakes a waiting reader at once, but never before what is
// unread has been taken; the next thread's start forgets it.
TEST_F(Ring, TheEndOfInputEndsAWaitButKeepsWhatIsUnread) {
    ASSERT_TRUE(append(counting(10)));
    ring.end_input();
    std::uint8_t out[16];
    const auto far = Clock::now() + std::chrono::seconds(30);
    EXPECT_EQ(ring.take(out, 16, far), 10);
    const auto start = Clock::now();
    EXPECT_EQ(ring.take(out, 16, far), input_ended);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));

    std::thread ender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ring.end_input();
    });
    ring.restart();
    EXPECT_EQ(ring.take(out, 16, far), input_ended) << "woken by the end, not by its deadline";
    ender.join();
    ring.restart();
    EXPECT_EQ(ring.take(out, 16, Clock::now() + std::chrono::milliseconds(5)), 0);
}

// A link that both sides of the hand-over can read: bytes that the test
// delivers, a failure, and the nudge.
class TestLink {
public:
    static TestLink& instance() {
        static TestLink link;
        return link;
    }
    void reset() {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_.clear();
        failed_ = nudged_ = false;
        thread_bytes_ = caller_bytes_ = 0;
        caller_inside_ = false;
    }
    void deliver(const Bytes& b) {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_.insert(queued_.end(), b.begin(), b.end());
        cv_.notify_all();
    }
    void fail() {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        cv_.notify_all();
    }
    void wake() { cv_.notify_all(); }

    // The receive thread's receive: blocks for bytes, a nudge, the failure
    // or the stop.
    std::int32_t receive(std::uint8_t* buffer, std::int32_t size, const std::atomic<bool>& stop) {
        std::unique_lock<std::mutex> lock(mutex_);
        ++thread_inside_;
        cv_.wait(lock, [&] { return !queued_.empty() || failed_ || nudged_ || stop.load(); });
        --thread_inside_;
        if (!queued_.empty()) {
            const std::int32_t n = take_locked(buffer, size);
            thread_bytes_ += n;
            return n;
        }
        if (nudged_) {
            nudged_ = false;
            return 0;
        }
        return failed_ ? -1 : 0;
    }

    int thread_bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return thread_bytes_;
    }
    int caller_bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return caller_bytes_;
    }
    bool caller_inside() {
        std::lock_guard<std::mutex> lock(mutex_);
        return caller_inside_;
    }
    bool thread_inside() {
        std::lock_guard<std::mutex> lock(mutex_);
        return thread_inside_ > 0;
    }

    static std::int32_t read(LinkHandle, std::uint8_t* buffer, std::int32_t least, std::int32_t most,
                             Clock::time_point deadline, LinkSpill*) {
        TestLink& l = instance();
        std::unique_lock<std::mutex> lock(l.mutex_);
        l.caller_inside_ = true;
        l.cv_.notify_all();
        l.cv_.wait_until(lock, deadline,
                         [&] { return static_cast<std::int32_t>(l.queued_.size()) >= least || l.failed_; });
        l.caller_inside_ = false;
        if (l.queued_.empty() && l.failed_) return -1;
        const std::int32_t n = l.take_locked(buffer, most);
        l.caller_bytes_ += n;
        return n;
    }
    static void nudge(LinkHandle) {
        TestLink& l = instance();
        std::lock_guard<std::mutex> lock(l.mutex_);
        l.nudged_ = true;
        l.cv_.notify_all();
    }

private:
    std::int32_t take_locked(std::uint8_t* buffer, std::int32_t most) {
        const auto n = static_cast<std::int32_t>(std::min<std::size_t>(queued_.size(), most));
        std::copy(queued_.begin(), queued_.begin() + n, buffer);
        queued_.erase(queued_.begin(), queued_.begin() + n);
        return n;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::uint8_t> queued_;
    bool failed_ = false;
    bool nudged_ = false;
    bool caller_inside_ = false;
    int thread_inside_ = 0;
    int thread_bytes_ = 0;
    int caller_bytes_ = 0;
};

// The ring with a receive thread on a link that the caller may read itself,
// run as the library runs it.
class HandOver : public Ring {
protected:
    void SetUp() override {
        link.reset();
        generation = ring.restart({TestLink::read, TestLink::nudge, 1});
        thread = std::thread([this] {
            std::uint8_t buffer[4096];
            while (!stop.load()) {
                if (!ring.enter_link(generation, stop)) return;
                const std::int32_t n = link.receive(buffer, sizeof buffer, stop);
                const bool stored = n <= 0 || ring.append(buffer, static_cast<std::uint32_t>(n), ring.epoch(), stop);
                ring.leave_link(generation);
                if (!stored || n < 0) break;
            }
            if (!stop.load()) ring.end_input();
        });
    }
    void TearDown() override {
        stop_thread();
        ring.restart();
    }
    void stop_thread() {
        stop = true;
        link.wake();
        ring.wake_writer();
        if (thread.joinable()) thread.join();
    }
    // Waits (at most 5 s) until `done` holds.
    template <typename Done>
    bool eventually(Done done) {
        const auto give_up = Clock::now() + std::chrono::seconds(5);
        while (!done()) {
            if (Clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return true;
    }
    static Clock::time_point far() { return Clock::now() + std::chrono::seconds(30); }

    TestLink& link = TestLink::instance();
    std::uint64_t generation = 0;
    std::thread thread;
};

// A reader that finds the ring empty takes the link from the receive thread
// (which waits in its receive) and reads its reply straight into its own
// buffer: nothing crosses the ring, and the thread reads none of it.
TEST_F(HandOver, TheReaderTakesTheLinkAndReadsStraightIntoItsBuffer) {
    ring.claim_link();
    Bytes got(100, 0);
    std::int32_t taken = 0;
    std::thread reader([&] { taken = ring.take(got.data(), 100, far(), 100); });
    ASSERT_TRUE(eventually([&] { return link.caller_inside(); }));
    const Bytes reply = counting(100, 1);
    link.deliver(Bytes(reply.begin(), reply.begin() + 30));
    link.deliver(Bytes(reply.begin() + 30, reply.end()));
    reader.join();
    ring.release_link();
    EXPECT_EQ(taken, 100);
    EXPECT_EQ(got, reply);
    EXPECT_EQ(link.thread_bytes(), 0);
    EXPECT_EQ(ring.state().count, 0u) << "nothing went through the ring";
}

// Input that comes while no reader waits lands in the ring, in order, and is
// taken first; what comes while the reader holds the link is its own to
// read; after the reader is done (and the linger), input lands in the ring
// again.
TEST_F(HandOver, InputBeforeAndAfterAReaderLandsInTheRingInOrder) {
    link.deliver(counting(10, 0));
    ASSERT_TRUE(eventually([&] { return ring.state().count == 10; }));
    EXPECT_EQ(link.thread_bytes(), 10);

    ring.claim_link();
    ASSERT_TRUE(eventually([&] { return !link.thread_inside(); })) << "nudged, the thread stands aside";
    std::uint8_t out[64];
    EXPECT_EQ(ring.take(out, 64, far()), 10) << "what the ring holds comes first";
    EXPECT_EQ(Bytes(out, out + 10), counting(10, 0));
    link.deliver(counting(5, 10));
    EXPECT_EQ(ring.take(out, 64, far(), 5), 5);
    EXPECT_EQ(Bytes(out, out + 5), counting(5, 10));
    EXPECT_EQ(link.caller_bytes(), 5);
    ring.release_link();

    link.deliver(counting(7, 15));
    ASSERT_TRUE(eventually([&] { return ring.state().count == 7; })) << "the thread reads on after the reader";
    EXPECT_EQ(link.thread_bytes(), 17);
    EXPECT_EQ(take(64), counting(7, 15));
}

// The receive thread stops while the reader holds the link: it ends at once,
// and the reader's read goes on to its bytes.
TEST_F(HandOver, AStopWhileTheReaderHoldsTheLinkEndsTheThreadAtOnce) {
    ring.claim_link();
    std::uint8_t out[8];
    std::int32_t taken = 0;
    std::thread reader([&] { taken = ring.take(out, 8, far(), 8); });
    ASSERT_TRUE(eventually([&] { return link.caller_inside(); }));
    stop_thread();  // joins: a thread that stood aside for the reader wakes for its stop
    link.deliver(counting(8));
    reader.join();
    ring.release_link();
    EXPECT_EQ(taken, 8);
    EXPECT_EQ(Bytes(out, out + 8), counting(8));
}

// The link fails while the reader reads it: the read ends at once with the
// end of input, and so does every later one; what came before the failure is
// delivered first.
TEST_F(HandOver, AFailureWhileTheReaderReadsEndsTheReadAtOnce) {
    ring.claim_link();
    std::uint8_t out[8];
    std::int32_t taken = 0;
    std::thread reader([&] { taken = ring.take(out, 8, far(), 8); });
    ASSERT_TRUE(eventually([&] { return link.caller_inside(); }));
    link.deliver(counting(3));
    link.fail();
    reader.join();
    EXPECT_EQ(taken, 3) << "the bytes before the failure";
    const auto start = Clock::now();
    EXPECT_EQ(ring.take(out, 8, far()), input_ended);
    EXPECT_EQ(ring.take(out, 8, far()), input_ended);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    ring.release_link();
}

// The thread waits for room in a full ring with more bytes in hand: the
// reader empties the ring, and its next read waits for those bytes (the
// thread stores them once it has room) instead of giving up at once.
TEST_F(HandOver, AReaderAfterAFullRingGetsTheBytesTheThreadHeldBack) {
    const Bytes input = counting(5000);
    link.deliver(input);
    ASSERT_TRUE(eventually([&] { return link.thread_bytes() == 5000 && ring.state().count == ring_size; }));
    Bytes got(5000, 0);
    EXPECT_EQ(ring.take(got.data(), 5000, far()), 4096);
    EXPECT_EQ(ring.take(got.data() + 4096, 904, far(), 904), 904);
    EXPECT_EQ(got, input);
}

// Waiting for a count while the receive thread waits for room with bytes in
// hand: the wait gives the lock up so that the thread can store them, and
// ends as soon as they are there (it used to spin on the lock, which the
// thread needed, to its deadline). Then, the thread stores its bytes while it
// hands the link over: the wait asks the link for no more than is missing
// (it used to ask for the ring's whole free run and wait out its deadline
// with the bytes there). Rounds of each, as the order of the two threads
// varies.
TEST_F(HandOver, AWaitForACountEndsAsSoonAsTheThreadHasStoredIt) {
    const Bytes input = counting(5000);
    const auto within = [](Clock::time_point start) { return Clock::now() - start < std::chrono::milliseconds(400); };
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        link.deliver(input);
        ASSERT_TRUE(eventually([&] { return link.thread_bytes() == 5000 * (2 * round + 1); }));
        ASSERT_TRUE(eventually([&] { return ring.state().count == ring_size; }));
        EXPECT_EQ(ring.discard(4095), 4095u);
        auto start = Clock::now();
        EXPECT_TRUE(ring.wait_for_count(2, Clock::now() + std::chrono::seconds(2)));
        EXPECT_TRUE(within(start)) << "a wait for bytes the thread held";
        Bytes rest(905, 0);
        EXPECT_EQ(ring.take(rest.data(), 905, far(), 905), 905);
        EXPECT_EQ(Bytes(rest.begin(), rest.end()), Bytes(input.begin() + 4095, input.end()));

        link.deliver(input);
        ASSERT_TRUE(eventually([&] { return link.thread_bytes() == 5000 * (2 * round + 2); }));
        ASSERT_TRUE(eventually([&] { return ring.state().count == ring_size; }));
        Bytes got(4096, 0);
        EXPECT_EQ(ring.take(got.data(), 4096, far()), 4096);
        start = Clock::now();
        EXPECT_TRUE(ring.wait_for_count(1, Clock::now() + std::chrono::seconds(2)));
        EXPECT_TRUE(within(start)) << "a wait for one byte with the thread's bytes stored meanwhile";
        EXPECT_TRUE(eventually([&] { return ring.state().count == 904; }));
        EXPECT_EQ(ring.take(got.data(), 904, far(), 904), 904);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 904), Bytes(input.begin() + 4096, input.end()));
    }
}

// Bytes that the receive thread read before the reader came are stored
// before it gives the link up, so they come ahead of what the reader reads
// itself; waiting for a count, and gathering what has come before a
// request, read the link into the ring.
TEST_F(HandOver, WhatTheThreadReadFirstComesFirst) {
    link.deliver(counting(4, 0));
    ASSERT_TRUE(eventually([&] { return ring.state().count == 4; }));
    ring.claim_link();
    link.deliver(counting(4, 4));
    EXPECT_TRUE(ring.wait_for_count(8, far()));
    std::uint8_t out[8];
    EXPECT_EQ(ring.peek(out, 8), 8u);
    EXPECT_EQ(Bytes(out, out + 8), counting(8));
    link.deliver(counting(3, 8));
    ring.gather_arrived(std::chrono::milliseconds(100));
    EXPECT_EQ(ring.state().count, 11u) << "what has come is gathered into the ring";
    EXPECT_EQ(take(16), counting(11));
    ring.release_link();
}

}  // namespace
}  // namespace probelink
