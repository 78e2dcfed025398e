#include "platform/sim/scheduler.h"

#include <sys/mman.h>
#include <unistd.h>
#if !defined(__x86_64__)
#include <ucontext.h>
#endif

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <exception>
#include <stdexcept>

#if defined(__SANITIZE_ADDRESS__)
#define PROBELINK_SIM_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PROBELINK_SIM_ASAN 1
#endif
#endif
#ifdef PROBELINK_SIM_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if defined(__SANITIZE_THREAD__)
#define PROBELINK_SIM_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PROBELINK_SIM_TSAN 1
#endif
#endif
#ifdef PROBELINK_SIM_TSAN
#include <sanitizer/tsan_interface.h>
#endif
// Under Valgrind, the fibers' stacks are told to it (a few instructions that
// do nothing on a real processor).
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#define PROBELINK_SIM_VALGRIND 1
#endif

namespace probelink::simulation {

namespace {

thread_local Scheduler* tl_current = nullptr;
thread_local std::int64_t tl_last_end = 0;

// Thrown from the blocking point of a thread that the scheduler winds down
// after a failure. Not a std::exception, so that handlers of those let it by.
struct Abandoned {};

// A thread resumed this many times while the run winds down without ending
// (it keeps catching the exception above) is dropped where it is.
constexpr int stop_step_limit = 10000;

// The C++ runtime keeps, per system thread, the exceptions being handled and
// the count of those in flight (std::uncaught_exceptions). Each fiber has its
// own of both: they are swapped with the stack. The layout is the one of the
// Itanium C++ ABI (section 2.2.2), which GCC's and Clang's runtimes follow.
struct EhGlobals {
    void* caught_exceptions;
    unsigned int uncaught_exceptions;
};

EhGlobals* eh_globals() { return reinterpret_cast<EhGlobals*>(abi::__cxa_get_globals()); }

std::uint64_t splitmix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::string seconds_text(std::int64_t ns) {
    char text[48];
    std::snprintf(text, sizeof text, "%" PRId64 ".%09" PRId64, ns / 1000000000, ns % 1000000000);
    return text;
}

std::string place_text(const char* place, const char* what) {
    std::string text = place ? place : "?";
    if (what && *what) {
        text += " [";
        text += what;
        text += ']';
    }
    return text;
}

std::atomic<std::uint64_t> last_run_id{0};

std::terminate_handler previous_terminate = nullptr;
std::once_flag terminate_installed;

// Stacks outlive the runs: a fuzzer makes a run for every input, and the
// mapping of a stack (and its guard page) costs more than a short run. Kept
// per system thread, a few of each size, and given back when it ends.
struct StackPool {
    struct Entry {
        void* mapping;
        std::size_t total;
    };
    std::vector<Entry> free;
    ~StackPool() {
        for (const Entry& e : free) munmap(e.mapping, e.total);
    }
};
thread_local StackPool tl_stacks;
constexpr std::size_t pooled_stacks = 32;

}  // namespace

#if defined(__x86_64__)
// The switch between fibers. The C library's swapcontext saves and restores
// the signal mask, a system call on every switch, and a run switches at every
// scheduling point; a fiber's signal mask never changes here. This saves what
// the System V ABI has the callee keep (rbx, rbp, r12 to r15, the SSE control
// and status word and the x87 control word) on the stack it leaves, stores
// that stack's pointer in *from and goes on from the stack `to`.
//
//   void probelink_sim_switch(void** from, void* to);
extern "C" void probelink_sim_switch(void** from, void* to);
asm(R"(
    .text
    .p2align 4
    .globl probelink_sim_switch
    .hidden probelink_sim_switch
    .type probelink_sim_switch, @function
probelink_sim_switch:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size probelink_sim_switch, .-probelink_sim_switch
)");
#endif

struct Scheduler::Context {
#if defined(__x86_64__)
    void* sp = nullptr;  // where the switch left this context's registers
#else
    ucontext_t uc;
#endif
    EhGlobals eh{nullptr, 0};
#ifdef PROBELINK_SIM_ASAN
    void* fake_stack = nullptr;
    const void* bottom = nullptr;
    std::size_t size = 0;
#endif
#ifdef PROBELINK_SIM_TSAN
    void* tsan_fiber = nullptr;
#endif
};

struct Scheduler::Fiber {
    enum class State { runnable, blocked, ended };
    ThreadId id = -1;
    std::string name;
    std::function<void()> body;
    Context ctx;
    void* mapping = nullptr;  // guard page, then the stack
    unsigned valgrind_stack = 0;
    State state = State::runnable;
    bool started = false;
    bool detached = false;
    bool joined = false;
    Wake wake = Wake::none;
    std::int64_t deadline = no_deadline;
    const char* place = "start";  // where it waits, or last reached a point
    const char* what = nullptr;
    const char* last_point = nullptr;  // the last place given to point()
    ThreadId holder = -1;              // of the lock it waits for
    std::uint64_t busy_points = 0;     // in stretch `busy_stretch`
    std::uint64_t busy_stretch = 0;
    std::int64_t priority = 0;  // with Options::priority_drop_permille
    int stop_steps = 0;
    std::vector<ThreadId> joiners;
};

// --- std::terminate on a fiber ---------------------------------------------

// The process's terminate handler is chained once: on a simulated thread a
// terminate (an exception meeting a noexcept function) fails the run and drops
// that thread, instead of ending the process; elsewhere the previous handler
// runs.
void sim_terminate_handler() {
    Scheduler* s = tl_current;
    if (s && s->on_fiber()) s->drop_on_terminate();
    if (previous_terminate) previous_terminate();
    std::abort();
}

// --- construction ----------------------------------------------------------

Scheduler::Scheduler(Options options) : options_(options), main_(std::make_unique<Context>()) {
    long page = sysconf(_SC_PAGESIZE);
    if (page > 0) page_ = static_cast<std::size_t>(page);
    options_.stack_bytes = (std::max<std::size_t>(options_.stack_bytes, 16 * 1024) + page_ - 1) / page_ * page_;
    trace_.reserve(std::min<std::size_t>(options_.trace_lines, 4096));
}

Scheduler::Scheduler(std::uint64_t seed, Options options) : Scheduler(options) { rng_ = seed; }

Scheduler::Scheduler(const std::uint8_t* data, std::size_t size, Options options) : Scheduler(options) {
    from_bytes_ = true;
    bytes_ = data;
    bytes_left_ = data ? size : 0;
}

Scheduler::~Scheduler() {
    for (auto& f : fibers_)
        if (f) release_stack(*f);
    give_back_stacks();
}

// The run's stacks go to the pool of the system thread, as many as it keeps;
// the rest are unmapped.
void Scheduler::give_back_stacks() {
    const std::size_t total = options_.stack_bytes + page_;
    for (void* m : stack_pool_) {
        if (tl_stacks.free.size() < pooled_stacks) {
            tl_stacks.free.push_back({m, total});
        } else {
            munmap(m, total);
        }
    }
    stack_pool_.clear();
}

Scheduler* Scheduler::current() { return tl_current; }

SimClock::time_point SimClock::now() {
    const Scheduler* s = tl_current;
    return s ? s->time() : time_point(duration(tl_last_end));
}

SimClock::time_point Scheduler::time() const { return SimClock::time_point(SimClock::duration(now_)); }

namespace {
[[noreturn, gnu::noinline, gnu::cold]] void no_thread(int id) {
    throw std::logic_error("no simulated thread " + std::to_string(id));
}
}  // namespace

inline Scheduler::Fiber& Scheduler::fiber(ThreadId id) {
    if (id < 0 || static_cast<std::size_t>(id) >= fibers_.size()) [[unlikely]]
        no_thread(id);
    return *fibers_[static_cast<std::size_t>(id)];
}

const Scheduler::Fiber& Scheduler::fiber(ThreadId id) const {
    return *fibers_.at(static_cast<std::size_t>(id));
}

const std::string& Scheduler::thread_name() const {
    static const std::string none;
    return on_fiber() ? fiber(current_).name : none;
}

// --- choices ---------------------------------------------------------------

std::uint64_t Scheduler::choose(std::uint64_t n) {
    if (n <= 1) return 0;
    // The high half of a 64 by 64 bit product: as even as a remainder for
    // the small counts chosen among here, without a division at every point.
    if (!from_bytes_) return static_cast<std::uint64_t>((static_cast<unsigned __int128>(splitmix64(rng_)) * n) >> 64);
    std::uint64_t value = 0;
    int shift = 0;
    for (std::uint64_t range = n - 1; range != 0 && shift < 64; range >>= 8, shift += 8) {
        std::uint64_t byte = 0;
        if (bytes_left_ > 0) {
            byte = *bytes_++;
            --bytes_left_;
        }
        value |= byte << shift;
    }
    return value % n;
}

// --- the lists -------------------------------------------------------------

void Scheduler::runnable_insert(ThreadId id) {
    auto at = std::lower_bound(runnable_.begin(), runnable_.end(), id);
    if (at == runnable_.end() || *at != id) runnable_.insert(at, id);
}

void Scheduler::runnable_erase(ThreadId id) {
    auto at = std::lower_bound(runnable_.begin(), runnable_.end(), id);
    if (at != runnable_.end() && *at == id) runnable_.erase(at);
}

void Scheduler::live_erase(ThreadId id) {
    auto at = std::lower_bound(live_.begin(), live_.end(), id);
    if (at != live_.end() && *at == id) live_.erase(at);
}

void Scheduler::wake(ThreadId id) {
    Fiber& f = fiber(id);
    if (f.state != Fiber::State::blocked) return;
    f.state = Fiber::State::runnable;
    f.wake = Wake::notified;
    f.deadline = no_deadline;
    runnable_insert(id);
}

// --- decisions -------------------------------------------------------------

void Scheduler::fail(std::string why) {
    if (failed_) return;
    failed_ = true;
    failure_ = std::move(why);
}

bool Scheduler::advance_time() {
    std::int64_t earliest = no_deadline;
    for (ThreadId id : live_) {
        const Fiber& f = fiber(id);
        if (f.state == Fiber::State::blocked) earliest = std::min(earliest, f.deadline);
    }
    if (earliest == no_deadline) return false;
    now_ = std::max(now_, earliest);
    busy_points_ = 0;
    ++stretch_;
    for (ThreadId id : live_) {
        Fiber& f = fiber(id);
        if (f.state == Fiber::State::blocked && f.deadline == earliest) {
            f.state = Fiber::State::runnable;
            f.wake = Wake::timeout;
            f.deadline = no_deadline;
            runnable_insert(id);
        }
    }
    return true;
}

Scheduler::ThreadId Scheduler::decide(ThreadId from, const char* place, const char* what) {
    ++decisions_;
    if (decisions_ > options_.step_limit) {
        fail("step limit: " + std::to_string(options_.step_limit) + " scheduling points passed, at " +
             seconds_text(now_) + " s");
        return -1;
    }
    if (from >= 0) {
        Fiber& f = fiber(from);
        if (f.busy_stretch != stretch_) {
            f.busy_stretch = stretch_;
            f.busy_points = 0;
        }
        ++f.busy_points;
    }
    if (++busy_points_ > options_.busy_limit) {
        fail(busy_report());
        return -1;
    }
    if (runnable_.empty() && !advance_time()) {
        fail(deadlock_report());
        return -1;
    }
    ThreadId next;
    if (runnable_.size() == 1) {
        // Nothing to choose, and no priority to drop: a thread alone loses
        // nothing to the others by running on, and the choices (a fuzzer's
        // bytes) go to the points where threads meet.
        next = runnable_.front();
    } else if (options_.priority_drop_permille > 0) {
        if (from >= 0 && choose(1000) < static_cast<std::uint64_t>(options_.priority_drop_permille))
            fiber(from).priority = --lowest_priority_;
        next = runnable_.front();
        for (const ThreadId id : runnable_) {
            if (fiber(id).priority > fiber(next).priority) next = id;
        }
    } else {
        next = runnable_[choose(runnable_.size())];
    }
    if (options_.trace_lines > 0) {
        TraceEntry* e;
        if (trace_.size() < options_.trace_lines) {
            e = &trace_.emplace_back();
        } else {
            e = &trace_[trace_next_];
            if (++trace_next_ == options_.trace_lines) trace_next_ = 0;
        }
        // Field by field: a whole entry built aside and copied in stalls on
        // the stores it has just made, at every point.
        e->time = now_;
        e->from = from;
        e->to = next;
        e->place = place;
        e->what = what;
    }
    return next;
}

std::string Scheduler::deadlock_report() const {
    std::string text = "deadlock at " + seconds_text(now_) + " s: every thread waits and none has a deadline;";
    bool first = true;
    for (ThreadId id : live_) {
        const Fiber& f = fiber(id);
        text += first ? " " : "; ";
        first = false;
        text += f.name + " waits at " + place_text(f.place, f.what);
        if (f.holder >= 0) {
            const Fiber& h = fiber(f.holder);
            text += " (held by " + h.name + (h.state == Fiber::State::ended ? ", which has ended)" : ")");
        }
        if (f.last_point) text += ", last point " + std::string(f.last_point);
    }
    return text;
}

std::string Scheduler::busy_report() const {
    std::vector<const Fiber*> busy;
    for (const auto& f : fibers_)
        if (f->busy_stretch == stretch_ && f->busy_points > 0) busy.push_back(f.get());
    std::stable_sort(busy.begin(), busy.end(),
                     [](const Fiber* a, const Fiber* b) { return a->busy_points > b->busy_points; });
    std::string text = "busy wait: " + std::to_string(options_.busy_limit) +
                       " scheduling points with no simulated time passing, at " + seconds_text(now_) + " s;";
    for (std::size_t i = 0; i < busy.size() && i < 3; ++i) {
        const Fiber& f = *busy[i];
        text += (i == 0 ? " " : "; ") + f.name + " passed " + std::to_string(f.busy_points) + ", last at " +
                place_text(f.place, f.what);
        if (f.last_point && f.last_point != f.place) text += " (last point " + std::string(f.last_point) + ")";
    }
    return text;
}

std::string Scheduler::format_trace() const {
    std::string text;
    std::size_t n = trace_.size();
    std::size_t start = n < options_.trace_lines ? 0 : trace_next_;
    for (std::size_t i = 0; i < n; ++i) {
        const TraceEntry& e = trace_[(start + i) % n];
        text += seconds_text(e.time);
        text += ' ';
        text += e.from >= 0 ? fiber(e.from).name : std::string("-");
        text += ' ';
        text += place_text(e.place, e.what);
        text += " -> ";
        text += fiber(e.to).name;
        text += '\n';
    }
    return text;
}

// --- switching -------------------------------------------------------------

void Scheduler::transfer(Context& from, Context& to, bool from_dies) {
    EhGlobals* eh = eh_globals();
    from.eh = *eh;
    *eh = to.eh;
#ifdef PROBELINK_SIM_ASAN
    __sanitizer_start_switch_fiber(from_dies ? nullptr : &from.fake_stack, to.bottom, to.size);
#endif
#ifdef PROBELINK_SIM_TSAN
    __tsan_switch_to_fiber(to.tsan_fiber, 0);
#endif
#if defined(__x86_64__)
    // A context that dies is never resumed: what the switch saves of it is
    // left in a slot that nothing reads.
    void* dead = nullptr;
    probelink_sim_switch(from_dies ? &dead : &from.sp, to.sp);
#else
    if (from_dies) {
        setcontext(&to.uc);
        std::abort();  // setcontext returns only on failure
    }
    swapcontext(&from.uc, &to.uc);
#endif
#ifdef PROBELINK_SIM_ASAN
    __sanitizer_finish_switch_fiber(from.fake_stack, nullptr, nullptr);
#endif
}

// Switches from the current fiber (which has been given its state) to the
// one the decision names, or back to run() on a failure. Throws Abandoned
// when resumed to be wound down.
void Scheduler::reschedule(ThreadId from, const char* place, const char* what) {
    Fiber& f = fiber(from);
    f.place = place;
    f.what = what;
    ThreadId next = decide(from, place, what);
    if (next != from) {
        if (next < 0) {
            current_ = -1;
            transfer(f.ctx, *main_, false);
        } else {
            current_ = next;
            transfer(f.ctx, fiber(next).ctx, false);
        }
        current_ = from;
    }
    if (stopping_) throw Abandoned{};
}

void Scheduler::fiber_entry() { tl_current->fiber_main(); }

void Scheduler::fiber_main() {
    ThreadId id = current_;
#ifdef PROBELINK_SIM_ASAN
    {
        const void* came_bottom = nullptr;
        std::size_t came_size = 0;
        __sanitizer_finish_switch_fiber(nullptr, &came_bottom, &came_size);
        // The first switch of a run comes from run()'s own stack, whose
        // extent the sanitizer tells only here.
        if (!main_->bottom) {
            main_->bottom = came_bottom;
            main_->size = came_size;
        }
    }
#endif
    {
        Fiber& f = fiber(id);
        f.started = true;
        try {
            if (stopping_) throw Abandoned{};
            std::function<void()> body = std::move(f.body);
            f.body = nullptr;
            body();
        } catch (const Abandoned&) {
        } catch (const std::exception& e) {
            fail("uncaught exception in thread " + fiber(id).name + ": " + e.what());
        } catch (...) {
            fail("uncaught exception in thread " + fiber(id).name + ": not a std::exception");
        }
    }
    end_current(false);
}

void Scheduler::end_current(bool dropped) {
    Fiber& f = fiber(current_);
    f.state = Fiber::State::ended;
    f.place = dropped ? "dropped" : "end";
    f.what = nullptr;
    runnable_erase(f.id);
    live_erase(f.id);
    for (ThreadId j : f.joiners) wake(j);
    f.joiners.clear();
    ended_ = f.id;
    current_ = -1;
    // run() frees the stack and makes the next decision.
    transfer(f.ctx, *main_, true);
    std::abort();
}

void Scheduler::drop_on_terminate() {
    {
        // In a scope of its own: nothing on this stack is destroyed after
        // end_current.
        std::string why = "terminate in thread " + fiber(current_).name;
        try {
            std::exception_ptr e = std::current_exception();
            if (e) std::rethrow_exception(e);
            why += ": std::terminate called";
        } catch (const Abandoned&) {
            why += ": wound down inside a noexcept function, dropped there";
        } catch (const std::exception& e) {
            why += std::string(": ") + e.what();
        } catch (...) {
            why += ": not a std::exception";
        }
        if (!stopping_) fail(std::move(why));
    }
    // The exceptions the thread was handling: let the runtime free them.
    for (int i = 0; i < 16 && eh_globals()->caught_exceptions; ++i) abi::__cxa_end_catch();
    end_current(true);
}

void Scheduler::release_stack(Fiber& f) {
    if (!f.mapping) return;
#ifdef PROBELINK_SIM_TSAN
    __tsan_destroy_fiber(f.ctx.tsan_fiber);
    f.ctx.tsan_fiber = nullptr;
#endif
#ifdef PROBELINK_SIM_VALGRIND
    VALGRIND_STACK_DEREGISTER(f.valgrind_stack);
#endif
    stack_pool_.push_back(f.mapping);
    f.mapping = nullptr;
}

void Scheduler::resume_from_main(ThreadId id) {
    current_ = id;
    transfer(*main_, fiber(id).ctx, false);
    current_ = -1;
}

Scheduler::ThreadId Scheduler::add_fiber(std::function<void()> body, std::string name) {
    void* mapping = nullptr;
    std::size_t total = options_.stack_bytes + page_;
    if (!stack_pool_.empty()) {
        mapping = stack_pool_.back();
        stack_pool_.pop_back();
    } else if (auto& pool = tl_stacks.free;
               std::find_if(pool.begin(), pool.end(), [&](const StackPool::Entry& e) { return e.total == total; }) !=
               pool.end()) {
        auto it = std::find_if(pool.begin(), pool.end(), [&](const StackPool::Entry& e) { return e.total == total; });
        mapping = it->mapping;
        pool.erase(it);
    } else {
        mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                       -1, 0);
        if (mapping == MAP_FAILED) throw std::runtime_error("no memory for a simulated thread's stack");
        if (mprotect(mapping, page_, PROT_NONE) != 0) {
            munmap(mapping, total);
            throw std::runtime_error("the guard page of a simulated thread's stack could not be set");
        }
    }
    auto f = std::make_unique<Fiber>();
    f->id = static_cast<ThreadId>(fibers_.size());
    if (options_.priority_drop_permille > 0) f->priority = static_cast<std::int64_t>(choose(1u << 30));
    f->name = std::move(name);
    f->body = std::move(body);
    f->mapping = mapping;
    char* stack = static_cast<char*>(mapping) + page_;
#ifdef PROBELINK_SIM_ASAN
    // A stack from the pool may hold the poison of frames left behind.
    ASAN_UNPOISON_MEMORY_REGION(stack, options_.stack_bytes);
    f->ctx.bottom = stack;
    f->ctx.size = options_.stack_bytes;
#endif
#ifdef PROBELINK_SIM_TSAN
    f->ctx.tsan_fiber = __tsan_create_fiber(0);
#endif
#ifdef PROBELINK_SIM_VALGRIND
    f->valgrind_stack = VALGRIND_STACK_REGISTER(stack, stack + options_.stack_bytes);
#endif
#if defined(__x86_64__)
    {
        // The new stack as the switch leaves one: from the top down, a null
        // return address for fiber_entry's frame (it never returns), the
        // address the switch's ret goes to, six callee-saved registers (0)
        // and the control words of this thread. The ret then leaves the
        // stack pointer as a call would: 8 past a multiple of 16.
        auto* top = reinterpret_cast<std::uintptr_t*>(stack + options_.stack_bytes);
        std::uintptr_t* sp = top - 2;  // 16-byte aligned: the entry's address
        sp[1] = 0;
        sp[0] = reinterpret_cast<std::uintptr_t>(&Scheduler::fiber_entry);
        sp -= 6;
        for (int i = 0; i < 6; ++i) sp[i] = 0;
        sp -= 1;
        std::uint32_t mxcsr = 0;
        std::uint16_t fpcw = 0;
        asm volatile("stmxcsr %0" : "=m"(mxcsr));
        asm volatile("fnstcw %0" : "=m"(fpcw));
        std::memcpy(sp, &mxcsr, 4);
        std::memcpy(reinterpret_cast<char*>(sp) + 4, &fpcw, 2);
        f->ctx.sp = sp;
    }
#else
    getcontext(&f->ctx.uc);
    f->ctx.uc.uc_stack.ss_sp = stack;
    f->ctx.uc.uc_stack.ss_size = options_.stack_bytes;
    f->ctx.uc.uc_link = nullptr;
    makecontext(&f->ctx.uc, &Scheduler::fiber_entry, 0);
#endif
    ThreadId id = f->id;
    fibers_.push_back(std::move(f));
    live_.push_back(id);
    runnable_insert(id);
    return id;
}

// --- winding down ----------------------------------------------------------

void Scheduler::stop_step() {
    if (!on_fiber()) return;
    if (++fiber(current_).stop_steps > stop_step_limit) end_current(true);
}

void Scheduler::abandon() {
    stop_step();
    throw Abandoned{};
}

void Scheduler::abort_all() {
    stopping_ = true;
    // The newest first: a thread usually borrows from the one that started
    // it (locks and signals on its stack), which must still be there.
    std::vector<ThreadId> left(live_.rbegin(), live_.rend());
    for (ThreadId id : left) {
        Fiber& f = fiber(id);
        if (f.state == Fiber::State::ended) continue;
        if (!f.started) {
            // Never ran: nothing on its stack; its body's captures go here.
            std::function<void()> body = std::move(f.body);
            f.body = nullptr;
            body = nullptr;
            f.state = Fiber::State::ended;
            runnable_erase(id);
            live_erase(id);
        } else {
            // Runs until it ends (unwound) or is dropped.
            resume_from_main(id);
        }
        release_stack(f);
    }
}

// --- run -------------------------------------------------------------------

Result Scheduler::run(std::function<void()> body) {
    if (tl_current) throw std::logic_error("Scheduler::run inside a simulated run");
    if (ran_) throw std::logic_error("Scheduler::run called twice");
    ran_ = true;
    run_id_ = ++last_run_id;
#ifdef PROBELINK_SIM_TSAN
    main_->tsan_fiber = __tsan_get_current_fiber();
#endif
    std::call_once(terminate_installed, [] { previous_terminate = std::set_terminate(&sim_terminate_handler); });
    tl_current = this;
    ThreadId next = -1;
    try {
        next = add_fiber(std::move(body), "main");
    } catch (...) {
        tl_current = nullptr;
        throw;
    }
    while (next >= 0) {
        resume_from_main(next);
        // Back here when a thread has ended (or was dropped) or on a failure.
        for (auto& f : fibers_)
            if (f->state == Fiber::State::ended) release_stack(*f);
        if (failed_ || live_.empty()) break;
        next = decide(ended_, fiber(ended_).place, nullptr);
    }
    if (failed_) abort_all();
    for (auto& f : fibers_) release_stack(*f);
    give_back_stacks();

    Result result;
    result.ok = !failed_;
    result.failure = failure_;
    result.trace = format_trace();
    result.decisions = decisions_;
    result.end_time = SimClock::duration(now_);
    tl_last_end = now_;
    tl_current = nullptr;
    return result;
}

// --- the operations of a simulated thread -----------------------------------

namespace {
Scheduler& need(Scheduler* s, const char* what) {
    if (!s) throw std::logic_error(std::string(what) + " outside a simulated run");
    return *s;
}
}  // namespace

void Scheduler::yield_at(const char* place, const char* what) {
    if (!on_fiber()) return;
    if (stopping_) {
        stop_step();
        // Unwinding: go on; running code again (a handler that swallowed
        // the exception): stop it here.
        if (std::uncaught_exceptions() == 0) throw Abandoned{};
        return;
    }
    reschedule(current_, place, what);
}

Scheduler::Wake Scheduler::block(const char* place, const char* what, std::int64_t deadline, bool early,
                                 ThreadId holder) {
    if (stopping_) abandon();
    Fiber& f = fiber(current_);
    if (early || deadline <= now_) {
        f.wake = early ? Wake::spurious : Wake::timeout;
    } else {
        f.state = Fiber::State::blocked;
        f.wake = Wake::none;
        f.deadline = deadline;
        f.holder = holder;
        runnable_erase(current_);
    }
    try {
        reschedule(current_, place, what);
    } catch (...) {
        f.holder = -1;
        throw;
    }
    f.holder = -1;
    return f.wake;
}

void Scheduler::point(const char* place) {
    if (on_fiber()) fiber(current_).last_point = place;
    yield_at(place, nullptr);
}

Scheduler::ThreadId Scheduler::spawn(std::function<void()> body, std::string name) {
    if (!on_fiber()) throw std::logic_error("spawn outside a simulated thread");
    if (stopping_) abandon();
    ThreadId id = add_fiber(std::move(body), std::move(name));
    reschedule(current_, "spawn", fiber(id).name.c_str());
    return id;
}

void Scheduler::join(ThreadId id) {
    if (!on_fiber()) throw std::logic_error("join outside a simulated thread");
    Fiber& t = fiber(id);
    if (id == current_) throw std::logic_error("thread " + t.name + " joins itself");
    if (t.detached) throw std::logic_error("join of detached thread " + t.name);
    if (t.joined) throw std::logic_error("thread " + t.name + " joined twice");
    if (stopping_) {
        if (t.state == Fiber::State::ended) return;
        abandon();
    }
    if (t.state == Fiber::State::ended) {
        t.joined = true;
        yield_at("join", t.name.c_str());
        return;
    }
    ThreadId me = current_;
    t.joiners.push_back(me);
    try {
        while (t.state != Fiber::State::ended) block("join", t.name.c_str(), no_deadline, false);
    } catch (...) {
        t.joiners.erase(std::remove(t.joiners.begin(), t.joiners.end(), me), t.joiners.end());
        throw;
    }
    t.joined = true;
}

void Scheduler::detach(ThreadId id) {
    Fiber& t = fiber(id);
    if (t.detached) throw std::logic_error("thread " + t.name + " detached twice");
    if (t.joined) throw std::logic_error("detach of joined thread " + t.name);
    t.detached = true;
}

void Scheduler::sleep_until(SimClock::time_point t, const char* place) {
    if (!on_fiber()) throw std::logic_error("sleep_until outside a simulated thread");
    std::int64_t deadline = t == SimClock::time_point::max() ? no_deadline : t.time_since_epoch().count();
    fiber(current_).last_point = place;
    while (true) {
        block(place, nullptr, deadline, false);
        if (deadline <= now_) return;
    }
}

// --- SimLock ----------------------------------------------------------------

// The holder and the waiters of an earlier run are gone: the lock starts free.
void SimLock::join_run(const Scheduler& s) {
    if (run_ == s.run_id_) return;
    run_ = s.run_id_;
    owner_ = -1;
    waiters_.clear();
}

void SimLock::lock() {
    Scheduler* s = Scheduler::current();
    if (!s || !s->on_fiber()) {
        if (owner_ != -1) throw std::logic_error(std::string("lock ") + name_ + " taken outside the run while held");
        owner_ = -2;
        return;
    }
    join_run(*s);
    Scheduler::ThreadId me = s->self();
    if (owner_ == me) throw std::logic_error(std::string("lock ") + name_ + " taken again by its holder");
    if (s->stopping()) {
        if (owner_ == -1) {
            s->stop_step();
            owner_ = me;
            return;
        }
        s->abandon();
    }
    if (owner_ == -1) s->yield_at("lock", name_);
    while (owner_ != -1) {
        waiters_.push_back(me);
        try {
            s->block("lock", name_, Scheduler::no_deadline, false, owner_);
        } catch (...) {
            waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), me), waiters_.end());
            throw;
        }
        waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), me), waiters_.end());
    }
    owner_ = me;
}

void SimLock::give_up(Scheduler* s) {
    owner_ = -1;
    std::vector<Scheduler::ThreadId> woken;
    woken.swap(waiters_);
    if (s)
        for (Scheduler::ThreadId id : woken) s->wake(id);
}

void SimLock::unlock() {
    Scheduler* s = Scheduler::current();
    if (!s || !s->on_fiber()) {
        if (owner_ == -2) owner_ = -1;
        // From run()'s own context while winding down: a lock of a thread
        // that never ran cannot be held; nothing else calls from there.
        return;
    }
    join_run(*s);
    Scheduler::ThreadId me = s->self();
    if (s->stopping()) {
        s->stop_step();
        if (owner_ == me) give_up(s);
        return;
    }
    if (owner_ != me) throw std::logic_error(std::string("lock ") + name_ + " given up by a thread that does not hold it");
    give_up(s);
    s->yield_at("unlock", name_);
}

bool SimLock::try_lock() {
    Scheduler* s = Scheduler::current();
    if (!s || !s->on_fiber()) {
        if (owner_ != -1) return false;
        owner_ = -2;
        return true;
    }
    join_run(*s);
    Scheduler::ThreadId me = s->self();
    if (s->stopping()) {
        s->stop_step();
    } else {
        s->yield_at("try_lock", name_);
    }
    if (owner_ != -1) return false;
    owner_ = me;
    return true;
}

// --- SimSignal --------------------------------------------------------------

void SimSignal::join_run(const Scheduler& s) {
    if (run_ == s.run_id_) return;
    run_ = s.run_id_;
    waiters_.clear();
}

void SimSignal::wait_until(std::unique_lock<SimLock>& held, SimClock::time_point deadline, const char* place) {
    Scheduler& s = need(Scheduler::current(), "SimSignal::wait");
    if (!s.on_fiber()) throw std::logic_error("SimSignal::wait outside a simulated thread");
    SimLock* lock = held.mutex();
    Scheduler::ThreadId me = s.self();
    join_run(s);
    if (lock) lock->join_run(s);
    if (!lock || !held.owns_lock() || lock->owner_ != me)
        throw std::logic_error(std::string("wait on signal ") + name_ + " without holding its lock");
    if (s.stopping()) s.abandon();
    std::int64_t at = deadline == SimClock::time_point::max() ? Scheduler::no_deadline : deadline.time_since_epoch().count();
    // A choice of 0 (all that is left once a fuzzer's input runs out) is an
    // ordinary wait: were it an early wake, every wait loop would spin.
    bool early = s.options_.spurious_wake_percent > 0 &&
                 s.choose(100) >= 100 - static_cast<std::uint64_t>(std::min(s.options_.spurious_wake_percent, 100));
    s.fiber(me).last_point = place;
    waiters_.push_back(me);
    lock->give_up(&s);
    try {
        s.block(place, name_, at, early);
    } catch (...) {
        waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), me), waiters_.end());
        throw;
    }
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), me), waiters_.end());
    lock->lock();
}

void SimSignal::wait_until(std::unique_lock<SimLock>& held, SimClock::time_point deadline) {
    wait_until(held, deadline, "wait");
}

void SimSignal::wait(std::unique_lock<SimLock>& held) { wait_until(held, SimClock::time_point::max(), "wait"); }

void SimSignal::wait(std::unique_lock<SimLock>& held, const char* place) {
    wait_until(held, SimClock::time_point::max(), place);
}

// The scheduler of a notify that has waiters to wake: null outside a
// simulated thread, and while the run unwinds (a step of it).
Scheduler* SimSignal::notifying() {
    Scheduler* s = Scheduler::current();
    if (!s || !s->on_fiber()) return nullptr;
    join_run(*s);
    if (s->stopping()) {
        s->stop_step();
        return nullptr;
    }
    return s;
}

void SimSignal::notify_all() {
    Scheduler* s = notifying();
    if (s == nullptr) return;
    std::vector<Scheduler::ThreadId> woken;
    woken.swap(waiters_);
    for (Scheduler::ThreadId id : woken) s->wake(id);
    s->yield_at("notify_all", name_);
}

void SimSignal::notify_one() {
    Scheduler* s = notifying();
    if (s == nullptr) return;
    if (!waiters_.empty()) {
        auto at = waiters_.begin() + static_cast<std::ptrdiff_t>(s->choose(waiters_.size()));
        Scheduler::ThreadId id = *at;
        waiters_.erase(at);
        s->wake(id);
    }
    s->yield_at("notify_one", name_);
}

// --- the facade -------------------------------------------------------------

void sim_point(const char* place) {
    if (Scheduler* s = Scheduler::current()) s->point(place);
}

Scheduler::ThreadId sim_spawn(std::function<void()> body, std::string name) {
    return need(Scheduler::current(), "sim_spawn").spawn(std::move(body), std::move(name));
}

void sim_join(Scheduler::ThreadId id) { need(Scheduler::current(), "sim_join").join(id); }

void sim_detach(Scheduler::ThreadId id) { need(Scheduler::current(), "sim_detach").detach(id); }

void sim_sleep_until(SimClock::time_point t, const char* place) {
    need(Scheduler::current(), "sim_sleep_until").sleep_until(t, place);
}

}  // namespace probelink::simulation
