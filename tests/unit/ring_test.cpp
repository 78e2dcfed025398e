#include <gtest/gtest.h>

#include <atomic>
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

    // The first store that goes straight into a reader's buffer, once the
    // reader (on another thread) has put it up; a store into `own` and a
    // failure when none does within 5 s.
    ReplyRing::Store store_into_waiting_reader() {
        const auto give_up = Clock::now() + std::chrono::seconds(5);
        for (;;) {
            const ReplyRing::Store store = ring.begin_store(own, sizeof own, true, stop);
            if (store.direct) return store;
            if (Clock::now() > give_up) {
                ADD_FAILURE() << "no store went straight into the reader's buffer";
                return store;
            }
            std::this_thread::yield();
        }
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

// A reader that waits gets input straight into its buffer, as much as it
// asked for; what else comes, or comes while bytes are unread, goes to the
// ring behind them, in order.
TEST_F(Ring, AWaitingReaderGetsInputStraightIntoItsBuffer) {
    Bytes got(100, 0);
    std::int32_t taken = 0;
    std::thread reader([&] { taken = ring.take(got.data(), 100, Clock::now() + std::chrono::seconds(30)); });
    const ReplyRing::Store store = store_into_waiting_reader();
    EXPECT_EQ(store.size, 100);
    const Bytes input = counting(60, 1);
    std::copy(input.begin(), input.end(), store.destination);
    ASSERT_TRUE(ring.end_store(store, 60, stop));
    reader.join();
    EXPECT_EQ(taken, 60);
    EXPECT_EQ(Bytes(got.begin(), got.begin() + 60), input);
    EXPECT_EQ(ring.state().count, 0u) << "nothing went through the ring";

    const ReplyRing::Store nobody = ring.begin_store(own, 4096, true, stop);
    EXPECT_FALSE(nobody.direct) << "no reader waits";
    std::copy(input.begin(), input.begin() + 5, own);
    ASSERT_TRUE(ring.end_store(nobody, 5, stop));
    EXPECT_EQ(take(10), Bytes(input.begin(), input.begin() + 5));
}

// While one store fills a waiting reader's buffer, no other goes there: the
// reader leaves once that store ends, and a second one, still receiving,
// would write into a buffer that is gone. Nor does a thread that was told to
// stop (one left to end by itself while the next link's reader waits).
TEST_F(Ring, OneStoreAtATimeGoesStraightIntoAReaderAndNeverAStoppedOne) {
    Bytes got(100, 0);
    std::int32_t taken = 0;
    // The reader waits for 2 bytes, so that it still waits after the first.
    std::thread reader([&] { taken = ring.take(got.data(), 100, Clock::now() + std::chrono::seconds(30), 2); });
    std::atomic<bool> stopped{true};
    const ReplyRing::Store first = store_into_waiting_reader();
    const ReplyRing::Store second = ring.begin_store(own, 4096, true, stop);
    EXPECT_FALSE(second.direct) << "the first store still fills the reader's buffer";
    EXPECT_FALSE(ring.begin_store(own, 4096, true, stopped).direct);
    first.destination[0] = 0x55;
    ASSERT_TRUE(ring.end_store(first, 1, stop));
    // The reader still waits and nothing fills its buffer: only the stop
    // keeps a store out of it now.
    EXPECT_FALSE(ring.begin_store(own, 4096, true, stopped).direct) << "a stopped thread";
    const ReplyRing::Store third = store_into_waiting_reader();
    third.destination[0] = 0x56;
    ASSERT_TRUE(ring.end_store(third, 1, stop));
    reader.join();
    EXPECT_EQ(taken, 2);
    EXPECT_EQ(got[0], 0x55);
    EXPECT_EQ(got[1], 0x56);
}

}  // namespace
}  // namespace probelink
