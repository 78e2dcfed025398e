// The scheduler of the simulated platform: every thread of a run is a fiber
// of one system thread, only one runs at a time, and at each scheduling point
// a seeded choice (or the bytes of a fuzzer's input) says which runnable one
// goes on. Time is a simulated clock that moves only when every thread waits,
// and then straight to the earliest deadline. One seed replays a run exactly.
//
// Linux only: the fibers are contexts on stacks of their own (switched by a
// few instructions of its own on x86-64, by ucontext elsewhere), each
// mapped with a guard page below it.
//
// Places (the `place` arguments and the names of locks and signals) are kept
// by pointer for the trace and the failure reports: pass string literals.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace probelink::simulation {

// The simulated monotonic clock: a drop-in for std::chrono::steady_clock.
struct SimClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<SimClock>;
    static constexpr bool is_steady = true;
    // The running scheduler's time; outside a run, the time at which the last
    // run on this system thread ended (0 before any).
    static time_point now();
};

struct Result {
    bool ok = true;
    // Empty when ok; else it starts with what went wrong: "deadlock: ...",
    // "busy wait: ...", "uncaught exception in thread X: ...",
    // "terminate in thread X: ...", "step limit: ...".
    std::string failure;
    // The last Options::trace_lines scheduling decisions, one a line: the
    // time, the thread that reached the point, the place, and the thread that
    // went on from there.
    std::string trace;
    std::uint64_t decisions = 0;  // scheduling points passed
    SimClock::duration end_time{};
};

struct Options {
    std::size_t trace_lines = 64;
    // A run in which this many scheduling points pass with no simulated time
    // passing is a busy wait (some thread runs on without ever waiting).
    std::uint64_t busy_limit = 200000;
    std::uint64_t step_limit = 50'000'000;  // the whole run
    // A wait on a SimSignal may return early (as real ones may), by the seed:
    // the percentage of waits that do.
    int spurious_wake_percent = 0;
    // How the runnable thread that goes on is chosen: 0, uniformly at each
    // point; otherwise by priority, as randomized priority schedulers do:
    // each thread gets a random priority when it starts, the highest
    // runnable one goes on, and at each point where more than one thread
    // can run, the running thread drops below every other with this chance
    // in a thousand. Long stretches in which
    // one thread starves another are then common instead of vanishingly
    // rare.
    int priority_drop_permille = 0;
    // Each thread's stack (whole pages, 16 KiB at least), with a page below
    // it that faults on an overflow.
    std::size_t stack_bytes = 256 * 1024;
};

class SimLock;
class SimSignal;

class Scheduler {
public:
    using ThreadId = int;

    explicit Scheduler(std::uint64_t seed, Options options = {});
    // Choices from the bytes of an input (a fuzzer's): a choice among n takes
    // the next bytes (one for n up to 256, two up to 65536...), 0 once they
    // run out. A choice among one takes none. The bytes are not copied: they
    // must outlive run().
    Scheduler(const std::uint8_t* data, std::size_t size, Options options = {});
    ~Scheduler();
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // Runs `body` as the first simulated thread ("main"), on the calling
    // system thread, until every simulated thread has ended (detached ones
    // too) or a failure. Once per Scheduler; not from inside a run.
    //
    // On a failure the threads still alive are unwound: each is resumed once
    // more and its blocking point throws an exception of the scheduler's own
    // (no std::exception), so that destructors run and locks are given up.
    // While they unwind, points and unlocks just return, a free lock is taken
    // at once, and anything that would have to wait throws again. A thread
    // that cannot be unwound (the throw meets a noexcept function, such as a
    // destructor waiting in a join, or it swallows the exception over and
    // over) is dropped where it is, without the rest of its destructors.
    // Either way every stack is freed before run() returns.
    Result run(std::function<void()> body);

    // The scheduler of the run in progress on this system thread (null
    // outside one).
    static Scheduler* current();

    // The simulated time of this scheduler.
    SimClock::time_point time() const;

    // --- From inside simulated threads only ---
    // Starts a thread (a scheduling point: it may run at once). Its name is
    // used in the trace and the reports.
    ThreadId spawn(std::function<void()> body, std::string name);
    // Waits (a blocking point) until the thread ends. Joining oneself, a
    // detached thread or one joined already throws std::logic_error.
    void join(ThreadId id);
    // The run still waits for a detached thread to end; only join refuses it.
    void detach(ThreadId id);
    // A place where the real program could be pre-empted in a way that
    // matters: the scheduler may switch to another runnable thread here.
    void point(const char* place);
    // Blocks until simulated time `t` (a point when `t` has passed).
    void sleep_until(SimClock::time_point t, const char* place);
    // The running thread's name ("" outside a simulated thread).
    const std::string& thread_name() const;

private:
    friend class SimLock;
    friend class SimSignal;
    struct Fiber;
    struct Context;

    static constexpr std::int64_t no_deadline = INT64_MAX;
    enum class Wake { none, notified, timeout, spurious };

    Scheduler(Options options);
    bool on_fiber() const { return current_ >= 0; }
    bool stopping() const { return stopping_; }
    ThreadId self() const { return current_; }
    std::uint64_t choose(std::uint64_t n);
    // Called first by every operation while the run is being wound down.
    void stop_step();
    [[noreturn]] void abandon();
    void yield_at(const char* place, const char* what);
    Wake block(const char* place, const char* what, std::int64_t deadline, bool early, ThreadId holder = -1);
    void wake(ThreadId id);
    Fiber& fiber(ThreadId id);
    const Fiber& fiber(ThreadId id) const;

    ThreadId add_fiber(std::function<void()> body, std::string name);
    void reschedule(ThreadId from, const char* place, const char* what);
    ThreadId decide(ThreadId from, const char* place, const char* what);
    bool advance_time();
    void fail(std::string why);
    std::string deadlock_report() const;
    std::string busy_report() const;
    std::string format_trace() const;
    void runnable_insert(ThreadId id);
    void runnable_erase(ThreadId id);
    void live_erase(ThreadId id);

    static void fiber_entry();
    [[noreturn]] void fiber_main();
    [[noreturn]] void end_current(bool dropped);
    [[noreturn]] void drop_on_terminate();
    friend void sim_terminate_handler();
    void transfer(Context& from, Context& to, bool from_dies);
    void resume_from_main(ThreadId id);
    void release_stack(Fiber& f);
    void give_back_stacks();
    void abort_all();

    Options options_;
    bool from_bytes_ = false;
    std::uint64_t rng_ = 0;
    const std::uint8_t* bytes_ = nullptr;
    std::size_t bytes_left_ = 0;

    bool ran_ = false;
    std::uint64_t run_id_ = 0;  // unique in the process, for locks and signals that outlive a run
    bool stopping_ = false;
    bool failed_ = false;
    std::string failure_;
    std::int64_t now_ = 0;
    std::uint64_t decisions_ = 0;
    std::uint64_t busy_points_ = 0;  // since time last moved
    std::uint64_t stretch_ = 0;      // counts the moves of time, for the per-thread busy counts
    ThreadId current_ = -1;          // -1: the run() caller's own context
    std::int64_t lowest_priority_ = 0;  // below every priority given so far
    ThreadId ended_ = -1;            // the thread that ended last

    std::unique_ptr<Context> main_;
    std::vector<std::unique_ptr<Fiber>> fibers_;
    std::vector<ThreadId> runnable_;  // ascending
    std::vector<ThreadId> live_;      // ascending
    std::vector<void*> stack_pool_;
    std::size_t page_ = 4096;

    struct TraceEntry {
        std::int64_t time;
        ThreadId from;
        ThreadId to;
        const char* place;
        const char* what;
    };
    std::vector<TraceEntry> trace_;  // a ring of options_.trace_lines entries
    std::size_t trace_next_ = 0;     // where the next entry goes once it is full
};

// BasicLockable (and Lockable), for std::unique_lock<SimLock>. Taking and
// giving up are scheduling points. Outside a simulated thread it is a plain
// flag (only one system thread runs a simulation). A lock that outlives a run
// (a static one) starts the next run free, whoever held it when the last one
// ended.
class SimLock {
public:
    SimLock() = default;
    explicit SimLock(const char* name) : name_(name) {}
    SimLock(const SimLock&) = delete;
    SimLock& operator=(const SimLock&) = delete;
    void lock();
    void unlock();
    bool try_lock();

private:
    friend class SimSignal;
    void give_up(Scheduler* s);
    void join_run(const Scheduler& s);
    const char* name_ = "lock";
    std::uint64_t run_ = 0;
    Scheduler::ThreadId owner_ = -1;  // -2: taken outside a simulated thread
    std::vector<Scheduler::ThreadId> waiters_;
};

// A condition variable over SimLock, with the contract of platform/sync.h's
// Signal: a wait may wake early (Options::spurious_wake_percent), so callers
// test their condition in a loop. Waiting and notifying are scheduling points.
class SimSignal {
public:
    SimSignal() = default;
    explicit SimSignal(const char* name) : name_(name) {}
    SimSignal(const SimSignal&) = delete;
    SimSignal& operator=(const SimSignal&) = delete;
    // SimClock::time_point::max() waits without a deadline.
    void wait_until(std::unique_lock<SimLock>& held, SimClock::time_point deadline);
    void wait(std::unique_lock<SimLock>& held);
    void wait_until(std::unique_lock<SimLock>& held, SimClock::time_point deadline, const char* place);
    void wait(std::unique_lock<SimLock>& held, const char* place);
    void notify_all();
    // Wakes one of the waiters, chosen by the seed.
    void notify_one();

private:
    void join_run(const Scheduler& s);
    Scheduler* notifying();
    const char* name_ = "signal";
    std::uint64_t run_ = 0;
    std::vector<Scheduler::ThreadId> waiters_;
};

// The calls the platform layer makes, each on Scheduler::current(). Outside a
// run sim_point does nothing and the others throw std::logic_error.
void sim_point(const char* place);
Scheduler::ThreadId sim_spawn(std::function<void()> body, std::string name);
void sim_join(Scheduler::ThreadId id);
void sim_detach(Scheduler::ThreadId id);
void sim_sleep_until(SimClock::time_point t, const char* place);

}  // namespace probelink::simulation
