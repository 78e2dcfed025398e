// The scheduler of the simulated platform: replay by seed, races found by
// some seeds, simulated time, the failures it reports (and the winding down
// after them), threads, signals and the stacks it maps.
#include "platform/sim/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace probelink::simulation;
using namespace std::chrono_literals;

// Runs small thread programs under a simulated scheduler and checks the result it reports. A test
// gives run() a body that becomes thread main; the body spawns, joins, sleeps and waits through
// the current scheduler, which exists only during a run. Locals captured by reference carry what
// the threads saw out to the checks after run() returns. Replay tests run the same program twice
// from equal choices and compare traces, while the failure table runs bodies that cannot end well
// and checks the report and the unwinding. Those bodies share a global counter and two global
// locks, so state must be reset or given back between runs.
Scheduler& sched() { return *Scheduler::current(); }

// A run starts at 0s, so at(3s) is three simulated seconds into it.
SimClock::time_point at(SimClock::duration d) { return SimClock::time_point(d); }

// A little of everything: a producer hands items through a lock and a signal
// to two consumers that wait with deadlines, with spurious wakes on.
struct Pipeline {
    // Guards items, log and done while the threads run. The log is read without it only after
    // run() has returned.
    SimLock lock{"queue"};
    SimSignal signal{"items"};
    std::deque<int> items;
    std::vector<std::string> log;
    bool done = false;

    // Takes items until the queue is empty and done is set. A timeout or a spurious wake only goes
    // round the inner loop again, with a fresh 7 ms deadline, so neither can be mistaken for an
    // item.
    void consumer(const char* name) {
        std::unique_lock<SimLock> held(lock);
        while (true) {
            while (items.empty() && !done) signal.wait_until(held, SimClock::now() + 7ms, "await item");
            // The inner loop leaves an empty queue only when done is set. Items still queued at
            // that moment are taken first, so none is lost at the end.
            if (items.empty()) return;
            int item = items.front();
            items.pop_front();
            // Consumer, item and simulated time go into the entry, so two equal logs mean the same
            // sharing out, in the same order, at the same times. It is written while the lock is
            // still held, as both consumers append here.
            log.push_back(std::string(name) + " " + std::to_string(item) + " at " +
                          std::to_string(SimClock::now().time_since_epoch().count()));
            // Given up before the scheduling point, so that the producer or the other consumer can
            // get in there. It is taken back before the loop reads the queue again.
            held.unlock();
            sched().point("took");
            held.lock();
        }
    }

    // The producer is the calling thread. Both consumers hold a pointer to this object, so the two
    // joins at the end must come before it goes away.
    void operator()() {
        auto a = sched().spawn([this] { consumer("a"); }, "a");
        auto b = sched().spawn([this] { consumer("b"); }, "b");
        for (int i = 0; i < 20; ++i) {
            // The pauses run 0, 1, 2, 3 ms and start over, five times for 20 items, so the
            // production takes at least 30 simulated ms and mixes bursts with gaps.
            sched().sleep_until(SimClock::now() + std::chrono::milliseconds(i % 4), "pace");
            std::lock_guard<SimLock> held(lock);
            items.push_back(i);
            // Items 0, 3, 6 and so on to 18 wake both consumers for a single item. The one that
            // comes too late finds the queue empty and waits again.
            if (i % 3 == 0)
                signal.notify_all();
            else
                signal.notify_one();
        }
        {
            // Setting done under the lock keeps a consumer from testing it and then starting to
            // wait between the change and the notification. Both consumers have to leave, hence
            // notify_all.
            std::lock_guard<SimLock> held(lock);
            done = true;
            signal.notify_all();
        }
        sched().join(a);
        sched().join(b);
    }
};

// The scheduler's own account of a run next to the program's, so that a replay is compared from
// both sides.
struct Replay {
    Result result;
    std::vector<std::string> log;
};

Replay run_pipeline(Scheduler& s) {
    Pipeline p;
    Replay r;
    r.result = s.run([&p] { p(); });
    r.log = p.log;
    return r;
}

// The trace limit is far above what this pipeline needs, so the traces hold whole runs and
// comparing them leaves out no decision.
Options pipeline_options() {
    Options o;
    o.spurious_wake_percent = 20;
    o.trace_lines = 1000000;
    return o;
}

TEST(SimScheduler, OneSeedReplaysTheSameRunAndSeedsDiffer) {
    std::set<std::string> traces;
    for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
        // Two schedulers with the same seed are needed because one scheduler runs only once.
        Scheduler first(seed, pipeline_options());
        Scheduler second(seed, pipeline_options());
        Replay one = run_pipeline(first);
        Replay two = run_pipeline(second);
        ASSERT_TRUE(one.result.ok) << one.result.failure;
        EXPECT_EQ(one.log.size(), 20u);
        EXPECT_EQ(one.result.trace, two.result.trace) << "seed " << seed;
        EXPECT_EQ(one.result.decisions, two.result.decisions);
        EXPECT_EQ(one.result.end_time, two.result.end_time);
        EXPECT_EQ(one.log, two.log);
        // Every decision is a line while they fit.
        EXPECT_EQ(std::count(one.result.trace.begin(), one.result.trace.end(), '\n'),
                  static_cast<std::ptrdiff_t>(one.result.decisions));
        traces.insert(one.result.trace);
    }
    // Six seeds give at most six traces. At least four must differ, which leaves room for a few
    // seeds to coincide.
    EXPECT_GT(traces.size(), 3u);
}

TEST(SimScheduler, ChoicesFromBytesReplayAndRunOutAsZeros) {
    const std::vector<std::uint8_t> input = {7, 200, 3, 99, 1, 0, 255, 42, 17, 5, 128, 64};
    std::set<std::string> traces;
    // The sizes are 0, 6 and 12. The last two share their first six bytes, so their traces can
    // differ only through the bytes after those.
    for (std::size_t size : {std::size_t{0}, input.size() / 2, input.size()}) {
        Scheduler first(input.data(), size, pipeline_options());
        Scheduler second(input.data(), size, pipeline_options());
        Replay one = run_pipeline(first);
        Replay two = run_pipeline(second);
        ASSERT_TRUE(one.result.ok) << one.result.failure;
        EXPECT_EQ(one.result.trace, two.result.trace);
        traces.insert(one.result.trace);
    }
    EXPECT_EQ(traces.size(), 3u);
    // No bytes at all: every choice is the first runnable thread.
    Scheduler none(nullptr, 0, pipeline_options());
    // Real zeros must give the same trace as no input, which pins down the value a choice gets
    // once the bytes have run out.
    const std::vector<std::uint8_t> zero_bytes(4096, 0);
    Scheduler zeros(zero_bytes.data(), zero_bytes.size(), pipeline_options());
    EXPECT_EQ(run_pipeline(none).result.trace, run_pipeline(zeros).result.trace);
}

TEST(SimScheduler, TheTraceKeepsTheLastDecisions) {
    Options o;
    // Of the 51 decisions below the oldest 46 are dropped, which leaves four of "step" and the one
    // of "last step".
    o.trace_lines = 5;
    Scheduler s(9, o);
    Result r = s.run([] {
        for (int i = 0; i < 50; ++i) sched().point("step");
        sched().point("last step");
    });
    ASSERT_TRUE(r.ok) << r.failure;
    EXPECT_EQ(r.decisions, 51u);  // the end of the last thread is none
    EXPECT_EQ(std::count(r.trace.begin(), r.trace.end(), '\n'), 5);
    // rfind from position 0 compares only the beginning, so this asks that the oldest kept line be
    // a whole one. Its time is still zero because points alone do not move the clock.
    EXPECT_EQ(r.trace.rfind("0.000000000 main step -> main\n", 0), 0u) << r.trace;
    EXPECT_NE(r.trace.find("0.000000000 main last step -> main\n"), std::string::npos) << r.trace;
}

// Two threads read a counter, may be pre-empted, and write it back plus one.
int lost_update_count(std::uint64_t seed, std::string* trace) {
    int counter = 0;
    Scheduler s(seed);
    Result r = s.run([&counter] {
        auto add = [&counter] {
            // If both threads read 0 before either writes, each writes 1 and the final count is 1.
            // If one finishes before the other reads, it is 2.
            int seen = counter;
            sched().point("between read and write");
            counter = seen + 1;
        };
        auto a = sched().spawn(add, "a");
        auto b = sched().spawn(add, "b");
        sched().join(a);
        sched().join(b);
    });
    EXPECT_TRUE(r.ok) << r.failure;
    if (trace) *trace = r.trace;
    return counter;
}

TEST(SimScheduler, SomeSeedsFindALostUpdateAndReplayIt) {
    std::vector<std::uint64_t> lost;
    int kept = 0;
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
        if (lost_update_count(seed, nullptr) == 1)
            lost.push_back(seed);
        else
            ++kept;
    }
    // Both outcomes must turn up among the 300 seeds: losses show that the race is reachable, kept
    // updates that it is not forced.
    ASSERT_FALSE(lost.empty());
    EXPECT_GT(kept, 0);
    std::string first, again;
    EXPECT_EQ(lost_update_count(lost.front(), &first), 1);
    EXPECT_EQ(lost_update_count(lost.front(), &again), 1);
    EXPECT_EQ(first, again);
}

// A race that needs one thread to run 200 points while another, runnable,
// never does: the uniform choice almost never finds it, the scheduling by
// priorities finds it in a few seeds and replays it.
bool starved(std::uint64_t seed, int drop_permille, std::string* trace) {
    Options o;
    o.priority_drop_permille = drop_permille;
    Scheduler s(seed, o);
    int steps = 0;
    bool seen_all = false;
    Result r = s.run([&] {
        auto a = sched().spawn(
            [&] {
                for (int i = 0; i < 200; ++i) {
                    ++steps;
                    sched().point("step");
                }
            },
            "a");
        // This thread looks once, so it sees 200 only if its first turn comes after the last
        // increment of the other. At even odds for each point that takes about 200 wins in a row,
        // a chance near 2^-200.
        auto b = sched().spawn([&] { seen_all = steps == 200; }, "b");
        sched().join(a);
        sched().join(b);
    });
    EXPECT_TRUE(r.ok) << r.failure;
    if (trace) *trace = r.trace;
    return seen_all;
}

TEST(SimScheduler, PrioritiesFindAStarvedThreadAndReplayIt) {
    int uniform = 0;
    std::vector<std::uint64_t> found;
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
        // The bool adds 0 or 1, so the sum is the number of seeds that found the starvation.
        uniform += starved(seed, 0, nullptr);
        if (starved(seed, 2, nullptr)) found.push_back(seed);
    }
    EXPECT_EQ(uniform, 0);
    // Five of 50 seeds is the least accepted, one in ten, where the uniform choice finds none.
    ASSERT_GE(found.size(), 5u);
    std::string first, again;
    EXPECT_TRUE(starved(found.front(), 2, &first));
    EXPECT_TRUE(starved(found.front(), 2, &again));
    EXPECT_EQ(first, again);
}

TEST(SimScheduler, TimeMovesOnlyWhenAllWaitAndStraightToTheDeadline) {
    auto wall_start = std::chrono::steady_clock::now();
    SimClock::time_point woke{};
    SimClock::time_point slept{};
    Scheduler s(3);
    Result r = s.run([&] {
        // Ten simulated hours of one-second sleeps beside the wait.
        auto sleeper = sched().spawn(
            [&] {
                for (int i = 0; i < 36000; ++i) sched().sleep_until(SimClock::now() + 1s, "tick");
                slept = SimClock::now();
            },
            "sleeper");
        SimLock lock;
        // Never notified, so only the deadline can end the wait on it.
        SimSignal nobody;
        std::unique_lock<SimLock> held(lock);
        auto start = SimClock::now();
        EXPECT_EQ(start, at(0s));
        // The clock goes to the earliest deadline each time: 1 s and 2 s for the sleeper, then 3
        // s, where this wait ends too. The sleeper's later ticks do not delay it.
        nobody.wait_until(held, start + 3s);
        woke = SimClock::now();
        held.unlock();
        // A deadline already passed does not wait.
        sched().sleep_until(at(1s), "passed");
        EXPECT_EQ(SimClock::now(), woke);
        sched().join(sleeper);
    });
    auto wall = std::chrono::steady_clock::now() - wall_start;
    ASSERT_TRUE(r.ok) << r.failure;
    EXPECT_EQ(woke, at(3s));
    EXPECT_EQ(slept, at(36000s));
    EXPECT_EQ(r.end_time, 36000s);
    EXPECT_EQ(SimClock::now(), at(36000s));  // outside a run: where the last one ended
    // Nothing waited for real (a real wait alone would take 3 s).
    EXPECT_LT(wall, 1s);
}

// --- failures ----------------------------------------------------------------

// Counts the objects of blocked threads whose destructors ran.
int unwound = 0;
// An instance on a thread's stack counts only if that stack is unwound, which tells a thread that
// was unwound from one that was dropped.
struct Unwinds {
    ~Unwinds() { ++unwound; }
};

// These outlive every run, so the failure test can try them afterwards to see whether the unwound
// threads let go.
SimLock lock_a{"a"};
SimLock lock_b{"b"};

void opposite_orders() {
    auto take = [](SimLock& first, SimLock& second) {
        Unwinds u;
        std::lock_guard<SimLock> one(first);
        // Time moves only when all threads wait, so both have their first lock before either wakes
        // to ask for the second. The deadlock thus comes at 1 ms with every seed, not only with
        // unlucky ones.
        sched().sleep_until(SimClock::now() + 1ms, "holding one");
        std::lock_guard<SimLock> two(second);
    };
    auto left = sched().spawn([&] { take(lock_a, lock_b); }, "left");
    auto right = sched().spawn([&] { take(lock_b, lock_a); }, "right");
    Unwinds u;
    sched().join(left);
    sched().join(right);
}

// The waiter waits without a deadline and main waits for the waiter. With no deadline pending the
// clock has nowhere to go, so this is a deadlock and not a long wait.
void wait_without_notifier() {
    SimLock lock;
    SimSignal reply("reply");
    auto waiter = sched().spawn(
        [&] {
            Unwinds u;
            std::unique_lock<SimLock> held(lock);
            reply.wait(held, "await reply");
        },
        "waiter");
    Unwinds u;
    sched().join(waiter);
}

// The spinner can always run, so there is no deadlock, yet its points never let time pass. Only
// the limit on busy waiting ends this, and then all three threads are unwound.
void spin_on_flag() {
    bool flag = false;
    SimLock lock;
    SimSignal never("never");
    auto spinner = sched().spawn(
        [&] {
            Unwinds u;
            while (!flag) sched().point("poll flag");
        },
        "spinner");
    auto waiter = sched().spawn(
        [&] {
            Unwinds u;
            std::unique_lock<SimLock> held(lock);
            never.wait(held);
        },
        "waiter");
    Unwinds u;
    sched().join(spinner);
    sched().join(waiter);
}

void throw_in_worker() {
    SimLock lock("state");
    auto worker = sched().spawn(
        [&] {
            std::lock_guard<SimLock> held(lock);
            // The worker throws at 5 ms, while main sleeps until 1 s. Main therefore has to be
            // unwound out of a sleep, and its object is the one counted.
            sched().sleep_until(SimClock::now() + 5ms, "work");
            throw std::runtime_error("boom");
        },
        "worker");
    Unwinds u;
    sched().sleep_until(SimClock::now() + 1s, "idle");
    sched().join(worker);
}

[[noreturn]] void throw_runtime(const char* what) { throw std::runtime_error(what); }

// The exception cannot leave the noexcept lambda, so the program's terminate path is taken there.
// The object in the frame outside it is not destroyed, and the expected count is 0.
void throw_through_noexcept() {
    auto worker = sched().spawn(
        [] {
            Unwinds u;
            [&]() noexcept {
                sched().point("inside");
                throw_runtime("thrown in a noexcept function");
            }();
        },
        "worker");
    sched().join(worker);
}

// A destructor (noexcept) that joins a thread that never ends: the deadlock is
// reported, and the main thread, which cannot be unwound there, is dropped
// (what its stack owns is never destroyed: here, nothing).
void join_in_destructor() {
    struct JoinOnExit {
        Scheduler::ThreadId id;
        ~JoinOnExit() { sched().join(id); }
    };
    // Static, so that the dropped stack of main does not own them. The waiter still needs both
    // when it is unwound.
    static SimLock lock;
    static SimSignal never("never");
    // The join happens in the destructor, when the function returns. Only the waiter's stack has
    // an object to count, hence the expected 1.
    JoinOnExit j{sched().spawn(
        [] {
            Unwinds u;
            std::unique_lock<SimLock> held(lock);
            never.wait(held);
        },
        "waiter")};
}

void end_holding_a_lock() {
    static SimLock state("state");
    // The worker ends without unlocking, so the join returns but main's own lock() below cannot:
    // the only thread that could release it is gone.
    auto worker = sched().spawn([] { state.lock(); }, "worker");
    sched().join(worker);
    state.lock();
}

void join_detached() {
    // The nap keeps the worker alive until the join is reached: main stays runnable, so the clock
    // cannot get to 1 s. The join itself then throws in main.
    auto worker = sched().spawn([] { sched().sleep_until(SimClock::now() + 1s, "nap"); }, "worker");
    sched().detach(worker);
    sched().join(worker);
}

// Each nap moves the clock by 1 ns, so this does not count as a busy wait, and there is always a
// deadline ahead, so it is no deadlock either. Only the step limit stops it.
void sleep_forever_in_steps() {
    while (true) sched().sleep_until(SimClock::now() + 1ns, "nap");
}

// Every part of the expected text must occur in the failure, in any order.
struct FailureCase {
    const char* name;
    void (*body)();
    std::vector<std::string> expected;  // in the failure text
    int unwound;                        // objects of Unwinds destroyed
};

// GoogleTest finds this overload and prints the case by its name rather than as raw bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class SimFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(SimFailure, IsReportedAndTheRunWindsDown) {
    const FailureCase& c = GetParam();
    for (std::uint64_t seed : {0u, 1u, 2u, 77u}) {
        // The counter is global and each seed is a run of its own, so a count left from the
        // previous one would add to this one.
        unwound = 0;
        Options o;
        // The busy limit is well below the step limit, so the spinning case is reported as a busy
        // wait. The step limit's number appears in the expected text of the last case, so the two
        // must change together.
        o.busy_limit = 5000;
        o.step_limit = 100000;
        Scheduler s(seed, o);
        Result r = s.run(c.body);
        EXPECT_FALSE(r.ok);
        for (const std::string& part : c.expected)
            EXPECT_NE(r.failure.find(part), std::string::npos) << "seed " << seed << ": " << r.failure;
        // Read after run() has returned, so the winding down has to be complete by then.
        EXPECT_EQ(unwound, c.unwound) << "seed " << seed << ": " << r.failure;
        EXPECT_EQ(Scheduler::current(), nullptr);
    }
    // The locks of the threads that were unwound were given up.
    EXPECT_TRUE(lock_a.try_lock());
    // Given back at once, since a later run that uses the global locks would otherwise find them
    // taken.
    lock_a.unlock();
    EXPECT_TRUE(lock_b.try_lock());
    lock_b.unlock();
}

// The number closing each case counts the threads unwound with an object on their stack: 3 for the
// opposite orders are left, right and main. The case names become test names, so they must be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimFailure,
    testing::Values(
        FailureCase{"LocksTakenInOppositeOrders",
                    opposite_orders,
                    {"deadlock at 0.001000000 s", "left waits at lock [b] (held by right)",
                     "right waits at lock [a] (held by left)", "main waits at join [left]"},
                    3},
        FailureCase{"AWaitWithNoDeadlineAndNoNotifier",
                    wait_without_notifier,
                    {"deadlock", "waiter waits at await reply [reply]", "main waits at join [waiter]"},
                    2},
        FailureCase{"ASpinOnAFlagNobodySets", spin_on_flag, {"busy wait", "spinner passed", "last at poll flag"}, 3},
        FailureCase{"AnExceptionEscapingAThread", throw_in_worker, {"uncaught exception in thread worker: boom"}, 1},
        FailureCase{"AnExceptionThroughANoexceptFunction",
                    throw_through_noexcept,
                    {"terminate in thread worker: thrown in a noexcept function"},
                    0},
        FailureCase{"AJoinInADestructorThatNeverEnds",
                    join_in_destructor,
                    {"deadlock", "main waits at join [waiter]", "waiter waits at wait [never]"},
                    1},
        FailureCase{"AThreadThatEndsHoldingALock",
                    end_holding_a_lock,
                    {"deadlock", "main waits at lock [state] (held by worker, which has ended)"},
                    0},
        FailureCase{"AJoinOfADetachedThread", join_detached, {"uncaught exception in thread main", "detached"}, 0},
        FailureCase{"TooManySteps", sleep_forever_in_steps, {"step limit: 100000"}, 0}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// --- threads and signals -----------------------------------------------------

TEST(SimScheduler, JoinWaitsForTheEndAndTheRunForDetachedThreads) {
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        bool joined_done = false;
        bool detached_done = false;
        SimClock::time_point joined_at{};
        Scheduler s(seed);
        Result r = s.run([&] {
            auto worker = sched().spawn(
                [&] {
                    sched().sleep_until(at(2s), "work");
                    joined_done = true;
                },
                "worker");
            auto loose = sched().spawn(
                [&] {
                    sched().sleep_until(at(5s), "loose work");
                    detached_done = true;
                },
                "loose");
            // Nobody joins this thread, yet the run must last until it ends at 5 s, three seconds
            // after main's last action.
            sched().detach(loose);
            sched().join(worker);
            joined_at = SimClock::now();
            EXPECT_TRUE(joined_done);
            // Main resumes at 2 s, when the loose thread still has three seconds to sleep, so this
            // holds for every seed.
            EXPECT_FALSE(detached_done);
            EXPECT_EQ(sched().thread_name(), "main");
        });
        ASSERT_TRUE(r.ok) << r.failure;
        EXPECT_EQ(joined_at, at(2s));
        EXPECT_TRUE(detached_done);
        EXPECT_EQ(r.end_time, 5s);
    }
}

TEST(SimScheduler, NotifyOneWakesOneWaiterAndNotifyAllTheRestButNoLaterOne) {
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        int woken = 0;
        SimClock::time_point late_woke{};
        Scheduler s(seed);
        Result r = s.run([&] {
            SimLock lock;
            SimSignal signal("go");
            std::vector<Scheduler::ThreadId> waiters;
            for (const char* name : {"w1", "w2", "w3"})
                waiters.push_back(sched().spawn(
                    [&] {
                        std::unique_lock<SimLock> held(lock);
                        // The wait stands without a condition around it, so each return counts as
                        // one wake, whatever caused it.
                        signal.wait(held);
                        ++woken;
                    },
                    name));
            // Time moves only when all wait: all three are waiting now.
            sched().sleep_until(at(1ms), "settle");
            signal.notify_one();
            // The clock reaches 2 ms only once the woken thread has run as far as it can, so a
            // second thread woken by mistake would have been counted by then.
            sched().sleep_until(at(2ms), "settle");
            EXPECT_EQ(woken, 1);
            signal.notify_all();
            sched().sleep_until(at(3ms), "settle");
            EXPECT_EQ(woken, 3);
            auto late = sched().spawn(
                [&] {
                    std::unique_lock<SimLock> held(lock);
                    // Signals are not remembered: the notify_all at 2 ms does not reach this
                    // thread. The deadline keeps the run from a deadlock if the next one comes too
                    // early as well.
                    signal.wait_until(held, at(5s));
                    late_woke = SimClock::now();
                },
                "late");
            for (auto id : waiters) sched().join(id);
            signal.notify_all();  // before the late one waits, or while it does
            sched().join(late);
        });
        ASSERT_TRUE(r.ok) << r.failure;
        EXPECT_EQ(woken, 3);
        // 3 ms if the thread was already waiting when main notified, 5 s if it came to wait
        // afterwards. Which one happens depends on the seed.
        EXPECT_TRUE(late_woke == at(3ms) || late_woke == at(5s)) << late_woke.time_since_epoch().count();
    }
}

TEST(SimScheduler, SpuriousWakesComeOnlyWhenAsked) {
    struct Case {
        int percent;
        bool early_expected;
    };
    for (Case c : {Case{0, false}, Case{30, true}}) {
        int early_total = 0;
        for (std::uint64_t seed = 0; seed < 20; ++seed) {
            Options o;
            o.spurious_wake_percent = c.percent;
            int early = 0;
            Scheduler s(seed, o);
            Result r = s.run([&] {
                SimLock lock;
                SimSignal quiet;
                std::unique_lock<SimLock> held(lock);
                auto deadline = SimClock::now() + 1h;
                while (SimClock::now() < deadline) {
                    quiet.wait_until(held, deadline);
                    // The clock tells why the wait returned: before the deadline, with nobody to
                    // notify, it can only be a spurious wake. The loop then waits for the same
                    // deadline, so the run still ends at exactly 1 h.
                    if (SimClock::now() < deadline) ++early;
                }
            });
            ASSERT_TRUE(r.ok) << r.failure;
            EXPECT_EQ(r.end_time, 1h);
            early_total += early;
        }
        // Summed over 20 seeds, because a single run may happen to have no early wake. At 0
        // percent not one of the 20 may have any.
        EXPECT_EQ(early_total > 0, c.early_expected) << c.percent << " %: " << early_total;
    }
}

TEST(SimScheduler, LocksExcludeAndMisuseIsReported) {
    for (std::uint64_t seed = 0; seed < 50; ++seed) {
        int inside = 0;
        int most = 0;
        Scheduler s(seed);
        Result r = s.run([&] {
            SimLock lock("counter");
            std::vector<Scheduler::ThreadId> ids;
            for (int t = 0; t < 3; ++t)
                ids.push_back(sched().spawn(
                    [&] {
                        for (int i = 0; i < 5; ++i) {
                            std::lock_guard<SimLock> held(lock);
                            ++inside;
                            most = std::max(most, inside);
                            // The point offers the other threads a turn while this one is inside.
                            // Without exclusion a second would enter here and raise the maximum to
                            // 2 or 3.
                            sched().point("inside");
                            --inside;
                        }
                    },
                    "t" + std::to_string(t)));
            for (auto id : ids) sched().join(id);
        });
        ASSERT_TRUE(r.ok) << r.failure;
        EXPECT_EQ(most, 1);
    }
    Scheduler s(1);
    Result r = s.run([] {
        SimLock lock("x");
        // The second lock() would wait for its own thread, so it throws instead, and the exception
        // leaves the body and becomes the failure text.
        lock.lock();
        lock.lock();
    });
    EXPECT_NE(r.failure.find("uncaught exception in thread main: lock x taken again by its holder"), std::string::npos)
        << r.failure;
}

TEST(SimScheduler, TheFacadeActsOnTheRunningScheduler) {
    EXPECT_EQ(Scheduler::current(), nullptr);
    sim_point("outside");  // nothing to do outside a run
    // Unlike the point above, a spawn outside a run cannot be ignored, as there is no thread id to
    // give back, so it throws.
    EXPECT_THROW(sim_spawn([] {}, "x"), std::logic_error);
    bool ran = false;
    Scheduler s(5);
    Result r = s.run([&] {
        EXPECT_EQ(Scheduler::current(), &s);
        auto id = sim_spawn(
            [&] {
                sim_sleep_until(at(4s), "nap");
                ran = true;
            },
            "worker");
        sim_point("after spawn");
        sim_join(id);
        auto loose = sim_spawn([] { sim_point("loose"); }, "loose");
        sim_detach(loose);
    });
    ASSERT_TRUE(r.ok) << r.failure;
    EXPECT_TRUE(ran);
    EXPECT_EQ(r.end_time, 4s);
    EXPECT_THROW(s.run([] {}), std::logic_error);  // once per scheduler
}

TEST(SimScheduler, EachThreadHasItsOwnExceptionsInFlight) {
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        std::vector<std::string> rethrown;
        std::vector<int> in_flight_elsewhere;
        Scheduler s(seed);
        Result r = s.run([&] {
            // Both threads are inside a handler, and one is unwinding, at the
            // same time; each rethrows and counts its own.
            auto handle = [&](const char* what) {
                // The throw below destroys this object during unwinding, so its sleep switches
                // threads while an exception is in flight.
                struct SleepsWhileUnwinding {
                    ~SleepsWhileUnwinding() { sched().sleep_until(SimClock::now() + 1ms, "unwinding"); }
                };
                try {
                    SleepsWhileUnwinding d;
                    throw std::runtime_error(what);
                } catch (...) {
                    sched().sleep_until(SimClock::now() + 1ms, "in handler");
                    try {
                        // Rethrows the exception this thread is handling. If the threads shared
                        // that state, one could pick up the other's and an entry such as "a=b"
                        // would appear.
                        throw;
                    } catch (const std::runtime_error& e) {
                        rethrown.push_back(std::string(what) + "=" + e.what());
                    }
                }
            };
            auto a = sched().spawn([&] { handle("a"); }, "a");
            auto b = sched().spawn([&] { handle("b"); }, "b");
            // Main looks at 0.5, 1, 1.5 and 2 ms. The workers unwind until 1 ms and stay in their
            // handlers until 2 ms, so the looks fall into both phases, and main must count no
            // exception of its own in any of them.
            for (int i = 0; i < 4; ++i) {
                sched().sleep_until(SimClock::now() + 500us, "watch");
                in_flight_elsewhere.push_back(std::uncaught_exceptions());
            }
            sched().join(a);
            sched().join(b);
        });
        ASSERT_TRUE(r.ok) << r.failure;
        // Which worker finishes first depends on the seed, so the order is taken out before
        // comparing.
        std::sort(rethrown.begin(), rethrown.end());
        EXPECT_EQ(rethrown, (std::vector<std::string>{"a=a", "b=b"}));
        EXPECT_EQ(in_flight_elsewhere, std::vector<int>(4, 0));
    }
}

// --- stacks -----------------------------------------------------------------

std::size_t mapping_count() {
    // Linux lists one mapping per line here, so the number of lines is the number of mappings.
    std::ifstream maps("/proc/self/maps");
    std::size_t n = 0;
    for (std::string line; std::getline(maps, line);) ++n;
    return n;
}

TEST(SimScheduler, RunsFreeTheirStacks) {
    // Warm up the allocator, then many runs that end well and that fail: a
    // leaked stack would be two mappings (its guard page and itself).
    for (int i = 0; i < 10; ++i) Scheduler(i).run(opposite_orders);
    std::size_t before = mapping_count();
    for (int i = 0; i < 2000; ++i) {
        Scheduler s(static_cast<std::uint64_t>(i));
        // Odd rounds unwind every thread, even ones drop the main thread with its destructor
        // unfinished, and its stack must be freed all the same.
        s.run(i % 2 ? opposite_orders : join_in_destructor);
        Scheduler t(static_cast<std::uint64_t>(i));
        t.run([] {
            auto id = sched().spawn([] { sched().point("x"); }, "x");
            sched().join(id);
        });
    }
    // The margin of 8 is for the allocator. One stack leaked in each even round alone would add
    // 2000 mappings, two for each of 1000 rounds.
    EXPECT_LE(mapping_count(), before + 8);
}

}  // namespace
