// A link for tests: records what is sent, delivers what a test (or its
// responder) queues, and ends its receive when closed. On TCP and serial the
// caller may read it too, as it reads the real ones.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "links/link.h"
#include "state/link_state.h"

namespace probelink::testing {

using Bytes = std::vector<std::uint8_t>;

class FakeLink {
public:
    static FakeLink& instance();

    // Puts the fake in place of the link unit of `kind` and clears its record.
    void install(LinkKind kind);
    void uninstall();

    // Queues bytes for the receive thread, `delay` after now (scaled time is
    // not applied: delays are real).
    void deliver(const Bytes& bytes, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

    // Called on the caller's thread for every send, after it is recorded.
    std::function<void(FakeLink&, const Bytes& sent)> responder;

    // What the next connects and sends give.
    std::int32_t connect_result = 0;
    LinkHandle connect_handle = 0x5EED;
    std::int32_t send_result = 0;
    // Added to what receive reports beyond the size it was given: a link that
    // misbehaves.
    std::atomic<std::int32_t> receive_overreport{0};
    // USB: the receive size that each request step sets.
    std::atomic<std::int32_t> usb_receive_size{4096};

    // The link fails under the receive thread, as a reset does: its receive
    // gives -1 from now on.
    void break_link();

    std::vector<Bytes> sent();
    std::vector<ConnectTarget> connects();
    int closes();
    // Receive threads that are inside the fake's receive right now.
    int receivers_inside();
    // Order of the fake's calls: "connect", "send", "close".
    std::vector<std::string> calls();

private:
    struct Chunk {
        std::chrono::steady_clock::time_point due;
        Bytes bytes;
    };

    static std::int32_t connect_op(const ConnectTarget& target, LinkHandle& handle);
    static std::int32_t send_op(const std::uint8_t* bytes, std::uint32_t length, std::int32_t reply_length);
    static std::int32_t receive_op(std::int32_t size, std::uint8_t* buffer, LinkHandle handle);
    static std::int32_t read_op(LinkHandle handle, std::uint8_t* buffer, std::int32_t least, std::int32_t most,
                                std::chrono::steady_clock::time_point deadline, LinkSpill* spill);
    static void nudge_op(LinkHandle handle);
    // Takes what is due into `buffer`, up to `size`.
    std::int32_t take_due_locked(std::uint8_t* buffer, std::int32_t size);
    static void close_op();
    static bool request_step_op(ReceiveControl& control, std::int32_t& receive_size);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Chunk> chunks_;
    bool closed_ = false;
    bool nudged_ = false;
    int receivers_inside_ = 0;
    std::vector<Bytes> sent_;
    std::vector<ConnectTarget> connects_;
    std::vector<std::string> calls_;
    int closes_ = 0;
    LinkKind kind_ = LinkKind::tcp;
    // A table for each install, kept for the process's life: a receive
    // thread of an earlier connect that outlived its stop's wait (the stop
    // leaves such a thread running) still reads the table it was given,
    // which no later install rewrites under it.
    std::deque<LinkOps> ops_;
};

}  // namespace probelink::testing
