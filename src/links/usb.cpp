// USB link: the probe is reached through the probe maker's driver library,
// loaded at connect. The caller's thread never writes to the driver: usb_send
// puts its request into a slot and waits until the receive thread has written
// it; the receive thread then reads the reply with one driver read, kept in
// the ring in order behind what came before.
#include "links/usb.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <new>
#include <optional>

#include "links/link.h"
#include "platform/clock.h"
#include "platform/dynamic_library.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/system.h"
#include "platform/ui.h"
#include "probelink/probelink.h"
#include "reception/receive.h"
#include "reception/reply_ring.h"
#include "state/link_state.h"

namespace probelink {
namespace {

constexpr std::chrono::milliseconds send_wait{3000};
// How long a sender sleeps without being woken by the write of its request:
// a reply that is stored by then wakes it once, for both. Not a limit of the
// behaviour (the write still ends the send once this has passed), so never
// scaled.
constexpr std::chrono::microseconds quiet_write_wait{1000};
// Reads that usually take no longer than this after their write wake the
// sender at the write (see usb_send).
constexpr Clock::duration early_wake_reads = 2 * reply_spin_cap;
constexpr std::int32_t largest_read = 4096;  // the receive thread's buffer

// The loaded driver. The module is the caller's thread's alone; the entry
// points are read by the receive thread too. A call of the receive thread
// counts itself in `calls_inside` before it reads its entry point, and the
// unload clears the entry points before it reads the count: either the call
// finds no entry point, or the unload sees the call and keeps the module.
struct UsbDriver {
    void* module = nullptr;
    std::atomic<WriteUsbFn> write{nullptr};
    std::atomic<ReadUsbFn> read{nullptr};
    std::atomic<CloseUsbFn> close{nullptr};
    std::atomic<IsUsbConnectedFn> is_connected{nullptr};
    std::atomic<int> calls_inside{0};
};

// Trivially destroyed, so a receive thread left running that comes back to
// it at the process's end still finds it.
UsbDriver& driver() {
    static UsbDriver d;
    return d;
}

struct UsbRequest {
    std::uint64_t number;  // pairs the request-sent signal with this request
    std::int32_t reply_length;
    std::vector<std::uint8_t> bytes;
};

// The hand-over between usb_send and the receive thread: the request slot,
// and the request-ready and request-sent events as state under one lock.
// Requests are numbered, and request-sent says which one was written, so a
// sender's wait ends for its own request only, never for the late write of an
// earlier one.
struct HandOver {
    Lock lock;
    Signal changed;
    bool events = false;         // made by each USB connect, gone after each disconnect
    bool request_ready = false;  // auto-reset: the receive thread's wait clears it
    std::uint64_t numbered = 0;  // the number of the last request put into the slot
    std::uint64_t written = 0;   // request-sent: the number of the last request written
    // The number of the last request written whose read has been stored:
    // the receive thread has come round for the next request.
    std::uint64_t stored = 0;
    bool sender_sleeps = false;  // a sender waits for its request to be written
    Clock::time_point written_at{};
    // How long the read after a write usually takes, until it is stored.
    Clock::duration typical_read{};
    // The sleeping sender wants the write told at once; until then it hears
    // of it with the stored read, in one wake-up.
    bool write_told_at_once = true;
    std::unique_ptr<UsbRequest> slot;
    // A request written, kept with its room for the next one, so that a
    // send allocates nothing.
    std::unique_ptr<UsbRequest> spare;
    bool may_still_go = false;  // the last send gave up on a request already taken
};

// Never destroyed: a receive thread still waiting for a request when the
// process exits (a front-end that quits without a disconnect) waits on its
// lock and signal, and destroying them under it would hang that exit.
HandOver& hand_over() {
    alignas(HandOver) static unsigned char storage[sizeof(HandOver)];
    static HandOver* const h = new (storage) HandOver;
    return *h;
}

// Runs `call` with the entry point, if there still is one, counted as a call
// inside the driver; nothing when the entry point is missing.
template <typename Fn, typename Call>
std::optional<std::int32_t> call_inside(std::atomic<Fn>& entry, Call call) {
    UsbDriver& d = driver();
    d.calls_inside.fetch_add(1);
    std::optional<std::int32_t> result;
    if (const Fn fn = entry.load()) result = call(fn);
    d.calls_inside.fetch_sub(1);
    return result;
}

template <typename Fn>
Fn entry_point(void* module, const char* name) {
    return reinterpret_cast<Fn>(library_symbol(module, name));
}

// The request-ready event with an empty slot: the receive thread's wait for
// a request ends, and so does the thread. A request not yet taken is dropped.
void wake_request_step() {
    HandOver& h = hand_over();
    std::unique_ptr<UsbRequest> dropped;
    std::lock_guard<Lock> lock(h.lock);
    dropped = std::move(h.slot);
    h.request_ready = true;
    h.changed.notify_all();
}

std::int32_t usb_connect(const ConnectTarget&, LinkHandle& handle) {
    handle = no_handle;
    // A failed connect leaves its driver loaded until the next disconnect; a
    // connect without a disconnect between loads it afresh.
    usb_unload();
    {
        HandOver& h = hand_over();
        std::lock_guard<Lock> lock(h.lock);
        h.events = true;
        h.request_ready = false;
        h.slot.reset();
        h.may_still_go = false;
        h.written = h.numbered;
        h.stored = h.numbered;
        h.typical_read = Clock::duration::zero();
        h.sender_sleeps = false;
        h.write_told_at_once = true;
    }

    const UsbDriverSearch found = search_usb_driver(folder_of(module_path()));
    if (found.library == nullptr) {
        show_warning("Can not load usb driver", "USB");
        return PROBELINK_FAILED;
    }
    UsbDriver& d = driver();
    d.module = found.library;
    d.write.store(entry_point<WriteUsbFn>(d.module, "Write_USB"));
    d.read.store(entry_point<ReadUsbFn>(d.module, "Read_USB"));
    d.close.store(entry_point<CloseUsbFn>(d.module, "Close_USB"));
    d.is_connected.store(entry_point<IsUsbConnectedFn>(d.module, "IsUsbConnected"));

    const IsUsbConnectedFn is_connected = d.is_connected.load();
    if (is_connected == nullptr) return PROBELINK_FAILED;
    return is_connected(link_state().usb_variant) != 0 ? 0 : PROBELINK_FAILED;
}

// Puts the request into the slot (dropping one the receive thread has not
// taken) and waits at most 3000 ms until the thread has written this very
// request. Without the events (after a disconnect) it fails at once.
//
// Where the read after a write usually takes no longer than twice the
// reader's spin (reply_spin_cap), the write ends the wait at once: the
// sender, woken while the read goes on, then spins through the rest of it
// and is awake when the reply is stored. Where it takes longer, one more
// sleep and wake-up would cost about as much as a whole loopback exchange,
// so the sender is not woken by the write at first: the thread tells it when
// it comes round after the read (the reply is then in the ring), and only
// once quiet_write_wait has passed does the write end the wait at once.
std::int32_t usb_send(const std::uint8_t* bytes, std::uint32_t length, std::int32_t reply_length) {
    HandOver& h = hand_over();
    std::unique_ptr<UsbRequest> request;
    {
        std::lock_guard<Lock> lock(h.lock);
        request = std::move(h.spare);
    }
    try {
        if (request == nullptr) request = std::make_unique<UsbRequest>();
        request->bytes.assign(bytes, bytes + length);
    } catch (const std::bad_alloc&) {
        return PROBELINK_FAILED;
    }
    request->reply_length = reply_length;

    std::unique_lock<Lock> lock(h.lock);
    if (!h.events) return PROBELINK_FAILED;
    const std::uint64_t mine = request->number = ++h.numbered;
    std::unique_ptr<UsbRequest> untaken = std::move(h.slot);
    h.slot = std::move(request);
    h.request_ready = true;
    // Notified with the lock given up, so that the woken thread finds it
    // free rather than waking only to sleep on it again.
    lock.unlock();
    h.changed.notify_all();
    lock.lock();
    const Clock::time_point deadline = deadline_after(send_wait);
    const Clock::time_point quiet_until = std::min(deadline, Clock::now() + quiet_write_wait);
    h.sender_sleeps = true;
    h.write_told_at_once = h.typical_read <= early_wake_reads;
    while (h.events) {
        if (h.written == mine && (h.write_told_at_once || h.stored == mine)) break;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) break;
        if (!h.write_told_at_once && now >= quiet_until) {
            h.write_told_at_once = true;
            continue;
        }
        h.changed.wait_until(lock, h.write_told_at_once ? deadline : quiet_until);
    }
    h.sender_sleeps = false;
    h.write_told_at_once = true;
    if (h.written == mine) return 0;
    // Taken and being written, or still in the slot for the thread to take
    // when it is free: either way it may still go out and be answered.
    h.may_still_go = h.events;
    return PROBELINK_FAILED;
}

// The head of each pass of the receive thread: waits for a request, writes
// it, and sets the size of the read that follows. False ends the thread: an
// empty slot (the disconnect's wake), no events, or a write that is missing
// or fails (its sender's wait then runs out).
bool usb_request_step(ReceiveControl& control, std::int32_t& receive_size) {
    HandOver& h = hand_over();
    std::unique_ptr<UsbRequest> request;
    {
        std::unique_lock<Lock> lock(h.lock);
        // What the last write's read gave is stored: a sender that sleeps
        // for that write hears of both now.
        if (h.stored != h.written) {
            h.stored = h.written;
            // One slow read must not end the early wake-ups for the many
            // fast ones: a sample counts at most twice the bound.
            const Clock::duration took = std::min<Clock::duration>(Clock::now() - h.written_at, 2 * early_wake_reads);
            h.typical_read += (took - h.typical_read) / 8;
            if (h.sender_sleeps) {
                lock.unlock();
                h.changed.notify_all();
                lock.lock();
            }
        }
        while (!h.request_ready && h.events && !control.stop.load()) h.changed.wait(lock);
        if (!h.events || control.stop.load()) return false;
        h.request_ready = false;
        request = std::move(h.slot);
    }
    if (!request) return false;

    const std::optional<std::int32_t> result = call_inside(driver().write, [&](WriteUsbFn write) {
        std::uint32_t count = 0;
        return write(request->bytes.data(), static_cast<std::uint32_t>(request->bytes.size()), &count);
    });
    if (!result || *result != 0 || control.stop.load()) return false;
    receive_size = std::clamp(request->reply_length, 0, largest_read);
    bool tell = false;
    {
        std::lock_guard<Lock> lock(h.lock);
        h.written = request->number;
        h.written_at = Clock::now();
        h.spare = std::move(request);
        tell = h.sender_sleeps && h.write_told_at_once;
    }
    if (tell) h.changed.notify_all();
    return true;
}

// One driver read, on the receive thread: the count read, or -1 when the read
// is missing, fails or reports a negative count (the thread then ends).
std::int32_t usb_receive(std::int32_t size, std::uint8_t* buffer, LinkHandle) {
    std::int32_t count = 0;
    const std::optional<std::int32_t> result =
        call_inside(driver().read, [&](ReadUsbFn read) { return read(buffer, size, &count); });
    if (!result || *result != 0 || count < 0) return -1;
    return count;
}

void usb_wake(LinkHandle) { wake_request_step(); }

// Wakes a receive thread that waits for a request, lets the driver end a read
// in progress (Close_USB), then stops the thread. A thread still inside the
// driver after the stop's wait is left to come back by itself; the driver
// then stays loaded (usb_unload).
void usb_close() {
    wake_request_step();
    if (const CloseUsbFn close = driver().close.load()) close();
    stop_receive_thread();
}

}  // namespace

bool usb_request_may_still_go() {
    HandOver& h = hand_over();
    std::lock_guard<Lock> lock(h.lock);
    const bool r = h.may_still_go;
    h.may_still_go = false;
    return r;
}

const LinkOps usb_link_ops{usb_connect, usb_send, usb_receive, usb_close, usb_request_step, nullptr, usb_wake};

void usb_unload() {
    UsbDriver& d = driver();
    if (d.module == nullptr) return;
    d.write.store(nullptr);
    d.read.store(nullptr);
    d.close.store(nullptr);
    d.is_connected.store(nullptr);
    // A thread still inside the driver needs its code: the module's reference
    // is kept for good (a leak, never a crash).
    if (d.calls_inside.load() == 0) library_unload(d.module);
    d.module = nullptr;
}

void usb_close_events() {
    HandOver& h = hand_over();
    std::unique_ptr<UsbRequest> dropped;
    std::unique_ptr<UsbRequest> spare;
    std::lock_guard<Lock> lock(h.lock);
    h.events = false;
    h.request_ready = false;
    dropped = std::move(h.slot);
    // The hand-over outlives the library's unloading: what it holds goes now.
    spare = std::move(h.spare);
    h.changed.notify_all();
}

std::string usb_driver_file() {
    const std::optional<int> major = windows_major_version();
    if (!major) return "libusbbrix.so";
    return *major > 5 ? "usbbrix_9.dll" : "usbbrix.dll";
}

UsbDriverSearch search_usb_driver(const std::string& library_folder) {
    UsbDriverSearch search;
    const auto try_place = [&search](const std::string& place, const std::string& path) {
        std::string error;
        search.library = library_load_safely(path, error);
        search.looks.push_back({place, path, search.library != nullptr ? std::string() : error});
        return search.library != nullptr;
    };

    const std::optional<std::string> given = environment_variable(usb_driver_variable);
    if (given && !given->empty()) {
        const std::string place = std::string("the environment variable ") + usb_driver_variable;
        if (is_full_path(*given)) {
            try_place(place, *given);
        } else {
            search.looks.push_back({place, *given, "not a full path"});
        }
        return search;
    }

    const std::string file = usb_driver_file();
    std::vector<std::string> tried;
    const std::string own_folder = "the probelink library's folder";
    if (library_folder.empty()) {
        search.looks.push_back({own_folder, file, "the folder is not known"});
    } else {
        if (try_place(own_folder, library_folder + file)) return search;
        tried.push_back(library_folder + file);
    }
    for (const LibraryPlace& place : system_library_places(file)) {
        if (std::find(tried.begin(), tried.end(), place.path) != tried.end()) continue;
        if (try_place(place.what, place.path)) return search;
        tried.push_back(place.path);
    }
    return search;
}

}  // namespace probelink
