#include "reception/receive.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

#include "packet/packet.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "reception/reply_ring.h"

namespace probelink {

struct ReceiveThread {
    std::shared_ptr<ReceiveControl> control;
    Thread thread;
};

namespace {

constexpr std::int32_t receive_buffer_size = 4096;
constexpr std::chrono::milliseconds slice{wait_slice_ms};
constexpr std::chrono::milliseconds stop_wait_usb{500};
constexpr std::chrono::milliseconds stop_wait{5000};
// Whether the last read_reply_more took or dropped any byte (caller's thread).
bool last_read_progressed = false;

// How long a request waits for the receive thread to stand aside, so that
// what it has read is judged before the request goes out.
constexpr std::chrono::milliseconds gather_wait{100};

void receive_loop(ReceiveControl& control) {
    ReplyRing& ring = reply_ring();
    const LinkOps& ops = *control.ops;
    // On a link that the caller may read itself, the thread reads only while
    // no caller holds or wants the link; every byte it read is stored before
    // it gives the link back, so that the caller's reads come after it.
    const bool shared = ops.read != nullptr && ops.nudge != nullptr;
    const Clock::duration look_most = control.kind == LinkKind::tcp ? Clock::duration(link_look_most) : link_linger;
    std::uint8_t buffer[receive_buffer_size];
    std::int32_t receive_size = receive_buffer_size;

    while (!control.stop.load()) {
        if (ops.request_step != nullptr && !ops.request_step(control, receive_size)) return;
        receive_size = std::clamp(receive_size, 0, receive_buffer_size);
        if (shared && !ring.enter_link(control.generation, control.stop, look_most)) return;
        std::int32_t received = 0;
        const std::int32_t ready = ops.wait_input != nullptr ? ops.wait_input(control.handle) : 1;
        if (ready > 0) received = ops.receive(receive_size, buffer, control.handle);
        if (ready < 0) received = -1;
        // Never trust a link to have stayed within the size it was given.
        // Every link's input, USB's too, is kept in the order it came: what
        // is unread before a request is dropped by the exchange, which knows
        // which late replies it belongs to. The bytes came in now, after any
        // drop that came before them.
        const std::int32_t kept = std::clamp(received, 0, receive_size);
        const bool stored =
            kept == 0 || ring.append(buffer, static_cast<std::uint32_t>(kept), ring.epoch(), control.stop);
        if (shared) ring.leave_link(control.generation);
        if (!stored || received < 0) return;
    }
}

void receive_thread(std::shared_ptr<ReceiveControl> control) {
    receive_loop(*control);
    // A thread that was stopped says nothing to the ring: the next link may
    // already be using it.
    if (!control->stop.load()) reply_ring().end_input();
    std::lock_guard<Lock> lock(control->lock);
    control->ended = true;
    control->ended_signal.notify_all();
}

// The number of bytes at the start of `bytes` that cannot begin a reply: all
// up to the first frame marker.
std::int32_t stray_ahead(const std::uint8_t* bytes, std::int32_t count) {
    std::int32_t i = 0;
    while (i < count && !is_frame_marker(bytes[i])) ++i;
    return i;
}

// Checks the header bytes of a reply from `from` up to `to` (at most 2).
bool header_fits(const std::uint8_t* reply, std::int32_t from, std::int32_t to, std::uint8_t code) {
    for (std::int32_t i = from; i < std::min(to, 2); ++i) {
        if (i == 0 && !is_frame_marker(reply[0])) return false;
        if (i == 1 && reply[1] != code) return false;
    }
    return true;
}

}  // namespace

ReceiveThread* start_receive_thread(const LinkOps& ops, LinkKind kind, LinkHandle handle) {
    LinkReader reader;
    if (ops.read != nullptr && ops.nudge != nullptr) reader = {ops.read, ops.nudge, handle};
    forget_late_replies();
    auto record = std::make_unique<ReceiveThread>();
    record->control = std::make_shared<ReceiveControl>();
    record->control->ops = &ops;
    record->control->kind = kind;
    record->control->handle = handle;
    record->control->generation = reply_ring().restart(reader);
    if (!record->thread.start([control = record->control] { receive_thread(control); })) return nullptr;
    return record.release();
}

bool stop_receive_thread() {
    LinkState& state = link_state();
    std::unique_ptr<ReceiveThread> record(state.receive_thread_handle);
    state.receive_thread_handle = nullptr;
    if (!record) return true;

    ReceiveControl& control = *record->control;
    control.stop.store(true);
    if (const auto wake = control.ops->wake) wake(control.handle);
    reply_ring().wake_writer();
    bool ended;
    {
        const Clock::time_point deadline = deadline_after(control.kind == LinkKind::usb ? stop_wait_usb : stop_wait);
        std::unique_lock<Lock> lock(control.lock);
        while (!control.ended && Clock::now() < deadline) control.ended_signal.wait_until(lock, deadline);
        ended = control.ended;
    }
    reply_ring().detach_link();
    if (ended) {
        record->thread.join();
    } else {
        record->thread.detach();
    }
    return ended;
}

std::int32_t wait_slices(LinkKind kind, std::int32_t multiplier) {
    return (kind == LinkKind::tcp ? 30 : 60) * multiplier;
}

std::int32_t wait_slices() {
    const LinkState& state = link_state();
    return wait_slices(state.kind, state.wait_multiplier);
}

std::int32_t ring_read(std::uint8_t* destination, std::int32_t count) {
    if (count <= 0) return ring_empty;
    const std::int32_t k = reply_ring().take(destination, count, deadline_after(slice * wait_slices()));
    return k > 0 ? k : ring_empty;
}

std::int32_t read_reply_more(std::uint8_t* destination, std::int32_t count, std::int32_t& received, ReplyCode code) {
    if (count < 0 || received < 0 || received > count) return reply_short;
    ReplyRing& ring = reply_ring();
    set_late_mismatch(false);
    const std::uint64_t consumed_before = ring.consumed();
    struct Progress {
        ReplyRing& ring;
        std::uint64_t before;
        ~Progress() { last_read_progressed = ring.consumed() != before; }
    } progress{ring, consumed_before};
    const Clock::time_point deadline = deadline_after(slice * wait_slices());
    if (received == 0 && !skip_owed(deadline, code, code)) return reply_short;
    while (received < count) {
        // Until the header is there, each piece is looked at as it comes, so
        // that a reply to another request ends the read at once; after that
        // the read waits for all that is still missing.
        const std::int32_t left = count - received;
        const std::int32_t least = code && received < 2 ? std::min(2 - received, left) : left;
        std::int32_t k = ring.take(destination + received, left, deadline, least);
        if (k <= 0) return reply_short;
        if (code && received == 0) {
            // Bytes ahead of the reply that cannot begin one (bytes beyond an
            // earlier reply's length, noise on the line) are stray: they are
            // dropped, and the reply behind them is read on within the wait.
            const std::int32_t stray = stray_ahead(destination, k);
            if (stray > 0) {
                std::memmove(destination, destination + stray, static_cast<std::size_t>(k - stray));
                k -= stray;
                if (k == 0) continue;
            }
        }
        if (code && !header_fits(destination, received, received + k, *code)) {
            // Not this request's reply: whatever is unread belongs with it.
            received += k;
            ring.drop_unread();
            set_late_mismatch(true);
            return reply_short;
        }
        received += k;
    }
    return 0;
}

std::int32_t read_reply(std::uint8_t* destination, std::int32_t count, ReplyCode code) {
    std::int32_t received = 0;
    const std::int32_t r = read_reply_more(destination, count, received, code);
    if (r != 0 && count >= 0) owe_rest_of_reply(count, received, code);
    return r;
}

void owe_rest(std::int32_t count, std::int32_t received, ReplyCode code) {
    if (count >= 0 && received >= 0 && received <= count) owe_rest_of_reply(count, received, code);
}

void owe_text(const std::uint8_t* text, std::uint32_t count) { owe_text_bytes(text, count); }

bool reply_can_still_come() {
    if (late_mismatch()) return false;
    ReplyRing& ring = reply_ring();
    // Once input has ended, what is left unread can still complete a reply
    // only while reads keep taking it: a read that took nothing new would
    // take nothing the next time either.
    if (ring.ended()) return ring.state().count > 0 && last_read_progressed;
    return true;
}

void settle_before_request(ReplyCode next) {
    // Whatever is unread once the owed bytes are gone belongs to no request
    // (bytes beyond a reply's length). Owed bytes that have not all come stay
    // owed, and so does a late header that has come in part.
    // Nothing of the next reply can be here yet, so a header that no owed
    // reply carries is the oldest owed one, come with a wrong code.
    ReplyRing& ring = reply_ring();
    ring.gather_arrived(limit(gather_wait));
    if (skip_owed(Clock::now(), std::nullopt, next)) ring.drop_unread();
}

ExchangeTurn::ExchangeTurn() { reply_ring().claim_link(); }
ExchangeTurn::~ExchangeTurn() { reply_ring().release_link(); }

void skip_owed_replies() { skip_owed(deadline_after(slice * wait_slices()), std::nullopt, std::nullopt, true); }

}  // namespace probelink
