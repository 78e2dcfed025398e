#include "reception/receive.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

#include "links/link.h"
#include "platform/clock.h"
#include "reception/reply_ring.h"

namespace probelink {

struct ReceiveThread {
    std::shared_ptr<ReceiveControl> control;
    std::thread thread;
};

namespace {

constexpr std::int32_t receive_buffer_size = 4096;
constexpr std::chrono::milliseconds slice{wait_slice_ms};
constexpr std::chrono::milliseconds stop_wait_usb{500};
constexpr std::chrono::milliseconds stop_wait{5000};

void receive_loop(ReceiveControl& control) {
    ReplyRing& ring = reply_ring();
    const LinkOps& ops = link_ops(control.kind);
    std::uint8_t buffer[receive_buffer_size];
    std::int32_t receive_size = receive_buffer_size;

    while (!control.stop.load()) {
        if (ops.request_step != nullptr && !ops.request_step(control, receive_size)) return;
        receive_size = std::clamp(receive_size, 0, receive_buffer_size);
        const std::int32_t received = ops.receive(receive_size, buffer, control.handle);
        if (received < 0) return;
        if (received == 0) continue;
        // Never trust a link to have stayed within the size it was given.
        const auto count = static_cast<std::uint32_t>(std::min(received, receive_size));
        if (control.kind == LinkKind::usb) {
            ring.replace(buffer, count, control.stop);
        } else if (!ring.append(buffer, count, ring.epoch(), control.stop)) {
            return;
        }
    }
}

void receive_thread(std::shared_ptr<ReceiveControl> control) {
    receive_loop(*control);
    std::lock_guard<std::mutex> lock(control->mutex);
    control->ended = true;
    control->ended_cv.notify_all();
}

}  // namespace

ReceiveThread* start_receive_thread(LinkKind kind, LinkHandle handle) {
    reply_ring().restart();
    auto record = std::make_unique<ReceiveThread>();
    record->control = std::make_shared<ReceiveControl>();
    record->control->kind = kind;
    record->control->handle = handle;
    try {
        record->thread = std::thread(receive_thread, record->control);
    } catch (const std::system_error&) {
        return nullptr;
    }
    return record.release();
}

bool stop_receive_thread() {
    LinkState& state = link_state();
    std::unique_ptr<ReceiveThread> record(state.receive_thread_handle);
    state.receive_thread_handle = nullptr;
    if (!record) return true;

    ReceiveControl& control = *record->control;
    control.stop.store(true);
    reply_ring().wake_writer();
    bool ended;
    {
        std::unique_lock<std::mutex> lock(control.mutex);
        ended = control.ended_cv.wait_for(lock, limit(control.kind == LinkKind::usb ? stop_wait_usb : stop_wait),
                                          [&] { return control.ended; });
    }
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
    if (count < 0) return ring_empty;
    ReplyRing& ring = reply_ring();
    ring.wait_for_data(deadline_after(slice * wait_slices()));
    return ring.take(destination, count);
}

std::int32_t read_reply_more(std::uint8_t* destination, std::int32_t count, std::int32_t& received) {
    if (count < 0 || received < 0 || received > count) return reply_short;
    ReplyRing& ring = reply_ring();
    const Clock::time_point deadline = deadline_after(slice * wait_slices());
    for (;;) {
        const std::int32_t k = ring.take(destination + received, count - received);
        if (k > 0) received += k;
        if (received == count) return 0;
        if (!ring.wait_for_data(deadline)) {
            const std::int32_t last = ring.take(destination + received, count - received);
            if (last > 0) received += last;
            return received == count ? 0 : reply_short;
        }
    }
}

std::int32_t read_reply(std::uint8_t* destination, std::int32_t count) {
    std::int32_t received = 0;
    return read_reply_more(destination, count, received);
}

}  // namespace probelink
