// The whole entry point under the fuzzer: each input is a sequence of steps
// (connect, packets, disconnect, the log on and off) and, for each packet, a
// script of what the probe answers: whole, in pieces, too long, too short,
// late, from another request, a failing link, or nothing. The probe is a
// scripted link in place of the TCP, serial and USB links, and every fixed
// limit is scaled to a ten-thousandth, so that waits cost next to nothing.
//
// Checks on every step: the result is one of the documented results; nothing
// is written past the reply length; the step ends in bounded time; and a
// result of 0 for a probe packet comes with the very reply scripted for that
// request (or, for a streamed download block, with the reply made from it).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics/command_log.h"
#include "entry/connection.h"
#include "entry/exchange.h"
#include "entry/exchange_rules.h"
#include "links/link.h"
#include "packet/command_table.h"
#include "packet/packet.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "probelink/probelink.h"
#include "reception/receive.h"
#include "state/link_state.h"

namespace probelink {
namespace {

using Bytes = std::vector<std::uint8_t>;
using SteadyClock = std::chrono::steady_clock;

// The input, read from the front; zeros once it is used up.
struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::uint8_t byte() {
        if (size == 0) return 0;
        --size;
        return *data++;
    }
    bool empty() const { return size == 0; }
};

// PROBELINK_FUZZ_JITTER_US=N: each side (the receive thread after it took
// input, the caller before each command) pauses at random up to N µs, as a
// loaded machine preempts them, so that an input found under load can be
// replayed many times until its timing comes again.
void jitter() {
    static const long most = std::getenv("PROBELINK_FUZZ_JITTER_US") != nullptr
                                 ? std::strtol(std::getenv("PROBELINK_FUZZ_JITTER_US"), nullptr, 10)
                                 : 0;
    if (most <= 0) return;
    thread_local std::minstd_rand rng{std::random_device{}()};
    const long pause = static_cast<long>(rng() % static_cast<unsigned long>(most + 1));
    if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::microseconds(pause));
}

// What the probe does with the next request.
enum class Answer : std::uint8_t { whole, pieces, too_long, too_short, late, other_code, fail, silent };

struct ScriptedLink {
    std::mutex mutex;
    std::condition_variable cv;
    struct Chunk {
        SteadyClock::time_point due;
        Bytes bytes;
    };
    std::deque<Chunk> chunks;
    std::vector<Bytes> held;  // the rest of late replies, until the next request
    int lateness_of_held = 0;
    bool failed = false;
    int inside = 0;  // receive threads inside receive_op or request_step_op
    // Each connect makes a link of its own: a receive thread of an earlier
    // one that was left to end by itself (its stop waits a ten-thousandth of
    // 5 s here) sees its link closed, as it would see its own socket or port
    // closed, and never takes the new link's input. No link is open (none
    // made, or closed) when `current` is no_handle.
    std::uint32_t generation = 0;
    LinkHandle current = no_handle;
    // USB requests sent, and taken by the receive thread's request step.
    int usb_sent = 0;
    int usb_taken = 0;
    bool woken = false;   // the stop's wake, for the wait for input
    bool nudged = false;  // the caller's nudge: ends one wait for input
    std::int32_t connect_result = 0;
    std::int32_t send_result = 0;
    LinkKind kind = LinkKind::tcp;
    std::int32_t usb_size = 4096;

    // The script of the next request, set by the step that sends it.
    Answer answer = Answer::whole;
    std::uint8_t piece = 0;
    std::uint8_t tag = 0;
    bool echo = true;

    // A probe answers in order: nothing overtakes what was sent before it.
    void deliver(Bytes bytes, std::chrono::microseconds after) {
        if (bytes.empty()) return;
        std::lock_guard<std::mutex> lock(mutex);
        SteadyClock::time_point due = SteadyClock::now() + after;
        if (!chunks.empty()) due = std::max(due, chunks.back().due);
        chunks.push_back({due, std::move(bytes)});
        cv.notify_all();
    }
    void fail() {
        std::lock_guard<std::mutex> lock(mutex);
        failed = true;
        cv.notify_all();
    }
};

ScriptedLink& link() {
    static ScriptedLink l;
    return l;
}

// The reply scripted for a request: a frame of its reply length whose filler
// carries the request's tag, so that a reply to one request is never taken
// for another's.
Bytes scripted_reply(std::uint8_t code, std::int32_t length, std::uint8_t tag) {
    Bytes r(static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(tag * 31 + i * 7);
    if (!r.empty()) r[0] = 0x55;
    if (r.size() > 1) r[1] = code;
    return r;
}

std::int32_t expected_reply_length = 5;  // of the request being sent
bool uncertain = false;                  // the stream is no longer known to be in step (see step_packet)
// The replies sent with a wrong code in this input. One whose wrong code is
// the code of a later request, and that comes when no late reply carries
// that code, is that request's reply as far as anything can tell: replies
// carry no sequence number (a known limit, in the README). So is one that
// comes when a late reply to a command of that code is owed: it is dropped
// as that late reply. Either way the reply it stood for is left over and
// comes to the next request with that code as its own, or as the head of
// it when it was cut short; and so may that one's in turn. Replies to
// commands of that code are not checked after such a reply.
std::vector<Bytes> wrong_code_replies;

std::int32_t connect_op(const ConnectTarget&, LinkHandle& handle) {
    ScriptedLink& l = link();
    std::unique_lock<std::mutex> lock(l.mutex);
    // The stop waits a ten-thousandth of its 5 s here, so the receive thread
    // of the last link may not have left yet: it must not take the new
    // link's input.
    l.cv.wait_for(lock, std::chrono::seconds(1), [&] { return l.inside == 0; });
    l.chunks.clear();
    l.held.clear();
    l.failed = false;
    l.usb_sent = l.usb_taken = 0;
    l.woken = false;
    l.nudged = false;
    l.current = no_handle;
    if (l.connect_result == 0) {
        l.current = handle = static_cast<LinkHandle>(0x5EED0000u + (++l.generation & 0xFFFFu));
        if (l.kind == LinkKind::tcp) link_state().link_up = 1;
    }
    return l.connect_result;
}

std::int32_t send_op(const std::uint8_t* bytes, std::uint32_t length, std::int32_t) {
    ScriptedLink& l = link();
    if (l.send_result != 0) return l.send_result;
    using us = std::chrono::microseconds;
    // What was held back of a late reply comes now, after the next request
    // (or the serial service line) went out, ahead of its answer: the case where one reply is most
    // easily taken for another.
    for (Bytes& held : l.held) l.deliver(std::move(held), us(10 + 10 * l.lateness_of_held));
    l.held.clear();
    if (length == 14 && std::memcmp(bytes, "/home/drovant\n", 14) == 0) {
        if (l.echo) l.deliver(Bytes(bytes, bytes + 14), us(0));
        return 0;
    }
    if (length < 2) return 0;
    Bytes r = scripted_reply(bytes[1], expected_reply_length, l.tag);
    // The low bits say where a reply is cut, the high bits how late it is.
    const std::size_t cut = std::min<std::size_t>(r.size(), l.piece % 32);
    const int lateness = l.piece / 32;
    switch (l.answer) {
        case Answer::whole:
            l.deliver(r, us(0));
            break;
        case Answer::pieces:
            l.deliver(Bytes(r.begin(), r.begin() + cut), us(0));
            l.deliver(Bytes(r.begin() + cut, r.end()), us(20 + lateness * 20));
            break;
        case Answer::too_long:
            r.resize(r.size() + 1 + cut, 0xEE);
            l.deliver(r, us(0));
            break;
        case Answer::too_short:
            r.resize(cut);
            l.deliver(r, us(0));
            break;
        case Answer::late:
            l.deliver(Bytes(r.begin(), r.begin() + cut), us(0));
            l.held.emplace_back(r.begin() + cut, r.end());
            l.lateness_of_held = lateness;
            break;
        case Answer::other_code:
            if (r.size() > 1) r[1] = static_cast<std::uint8_t>(r[1] + 1 + cut % 3);
            wrong_code_replies.push_back(r);
            l.deliver(r, us(0));
            break;
        case Answer::fail:
            l.deliver(Bytes(r.begin(), r.begin() + cut), us(0));
            l.fail();
            break;
        case Answer::silent:
            break;
    }
    return 0;
}

// Takes up to `most` bytes of the first chunk, if it is due: the count, or
// -1 when no chunk is due.
std::int32_t take_from_due_chunk(ScriptedLink& l, std::uint8_t* buffer, std::int32_t most) {
    if (l.chunks.empty() || l.chunks.front().due > SteadyClock::now()) return -1;
    ScriptedLink::Chunk& c = l.chunks.front();
    const auto n = static_cast<std::int32_t>(std::min<std::size_t>(c.bytes.size(), most));
    std::memcpy(buffer, c.bytes.data(), static_cast<std::size_t>(n));
    c.bytes.erase(c.bytes.begin(), c.bytes.begin() + n);
    if (c.bytes.empty()) l.chunks.pop_front();
    return n;
}

std::int32_t receive_locked(ScriptedLink& l, std::unique_lock<std::mutex>& lock, std::int32_t size,
                            std::uint8_t* buffer, LinkHandle handle) {
    // A USB driver's read gives up after a while with nothing (a millisecond
    // here), so that a silent probe does not hold up the next request.
    const SteadyClock::time_point give_up = SteadyClock::now() + std::chrono::milliseconds(1);
    for (;;) {
        if (handle != l.current) return -1;
        if (l.kind == LinkKind::usb && SteadyClock::now() >= give_up) return 0;
        if (const std::int32_t n = take_from_due_chunk(l, buffer, size); n >= 0) return n;
        // Bytes sent before the failure still arrive; then the link is dead.
        if (l.failed) return -1;
        SteadyClock::time_point until = l.chunks.empty() ? SteadyClock::time_point::max() : l.chunks.front().due;
        if (l.kind == LinkKind::usb) until = std::min(until, give_up);
        if (until == SteadyClock::time_point::max()) {
            l.cv.wait(lock);
        } else {
            l.cv.wait_until(lock, until);
        }
    }
}

std::int32_t receive_op(std::int32_t size, std::uint8_t* buffer, LinkHandle handle) {
    ScriptedLink& l = link();
    std::unique_lock<std::mutex> lock(l.mutex);
    ++l.inside;
    const std::int32_t r = receive_locked(l, lock, size, buffer, handle);
    --l.inside;
    l.cv.notify_all();
    lock.unlock();
    jitter();
    return r;
}

// TCP and serial wait for input before they receive, so that their receive
// never blocks and may go straight into a waiting reader's buffer.
std::int32_t wait_input_op(LinkHandle handle) {
    ScriptedLink& l = link();
    std::unique_lock<std::mutex> lock(l.mutex);
    ++l.inside;
    std::int32_t r = 0;
    for (;;) {
        if (handle != l.current) {
            r = -1;
            break;
        }
        if (l.failed || (!l.chunks.empty() && l.chunks.front().due <= SteadyClock::now())) {
            r = 1;  // the receive gives what is due, then the failure
            break;
        }
        if (l.woken) {
            l.woken = false;
            break;
        }
        if (l.nudged) {
            l.nudged = false;
            break;
        }
        if (l.chunks.empty()) {
            l.cv.wait(lock);
        } else {
            l.cv.wait_until(lock, l.chunks.front().due);
        }
    }
    --l.inside;
    l.cv.notify_all();
    return r;
}

void wake_op(LinkHandle) {
    ScriptedLink& l = link();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.woken = true;
    l.cv.notify_all();
}

// TCP and serial as the caller reads them while the receive thread stands
// aside: what is due, at least `least` bytes of it by the deadline, then the
// failure once everything sent before it has come.
std::int32_t read_op(LinkHandle handle, std::uint8_t* buffer, std::int32_t least, std::int32_t most,
                     SteadyClock::time_point deadline, LinkSpill*) {
    ScriptedLink& l = link();
    std::unique_lock<std::mutex> lock(l.mutex);
    std::int32_t got = 0;
    for (;;) {
        if (handle != l.current) return got > 0 ? got : -1;
        while (got < most) {
            const std::int32_t n = take_from_due_chunk(l, buffer + got, most - got);
            if (n <= 0) break;
            got += n;
        }
        if (got >= least || got == most) break;
        // Bytes sent before the failure still arrive; then the link is dead.
        if (l.failed) return got > 0 ? got : -1;
        if (SteadyClock::now() >= deadline) break;
        l.cv.wait_until(lock, l.chunks.empty() ? deadline : std::min(deadline, l.chunks.front().due));
    }
    lock.unlock();
    jitter();
    return got;
}

void nudge_op(LinkHandle) {
    ScriptedLink& l = link();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.nudged = true;
    l.cv.notify_all();
}

void close_op() {
    ScriptedLink& l = link();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.current = no_handle;
    l.cv.notify_all();
}

// USB as the link runs it: the sender waits until the receive thread has
// taken its request, and the thread makes one read per request. The probe
// answers only a request that was taken: one that its sender gave up on
// first is withdrawn, as the next send replaces a request still in the slot.
// (The library owes the reply of such a request, which may still go out,
// only when its own USB link says so; the scripted one never does.)
std::int32_t usb_send_op(const std::uint8_t* bytes, std::uint32_t length, std::int32_t reply_length) {
    ScriptedLink& l = link();
    if (l.send_result != 0) return l.send_result;
    {
        std::unique_lock<std::mutex> lock(l.mutex);
        const int mine = ++l.usb_sent;
        l.cv.notify_all();
        l.cv.wait_for(lock, std::chrono::milliseconds(50),
                      [&] { return l.usb_taken >= mine || l.current == no_handle; });
        if (l.usb_taken < mine) {
            --l.usb_sent;
            return PROBELINK_FAILED;
        }
    }
    return send_op(bytes, length, reply_length);
}

bool request_step_op(ReceiveControl& control, std::int32_t& receive_size) {
    ScriptedLink& l = link();
    std::unique_lock<std::mutex> lock(l.mutex);
    ++l.inside;
    while (l.usb_taken == l.usb_sent && !control.stop.load() && control.handle == l.current)
        l.cv.wait_for(lock, std::chrono::milliseconds(1));
    const bool go = !control.stop.load() && control.handle == l.current;
    if (go) {
        ++l.usb_taken;
        receive_size = l.usb_size;
    }
    --l.inside;
    l.cv.notify_all();
    return go;
}

void usb_wake_op(LinkHandle) {
    ScriptedLink& l = link();
    std::lock_guard<std::mutex> lock(l.mutex);
    l.cv.notify_all();
}

const LinkOps scripted_ops{connect_op,    send_op, receive_op, close_op, nullptr,
                           wait_input_op, wake_op, read_op,    nudge_op};
const LinkOps scripted_usb_ops{connect_op, usb_send_op, receive_op, close_op, request_step_op, nullptr, usb_wake_op};

[[noreturn]] void finding(const char* what) {
    std::fprintf(stderr, "do_command_fuzz: %s\n", what);
    std::abort();
}

bool documented(std::int32_t r) {
    return r == PROBELINK_OK || r == PROBELINK_TCP_CONNECT_FAILED || r == PROBELINK_FAILED || r == PROBELINK_NO_REPLY ||
           r == PROBELINK_NO_PORT || r == PROBELINK_BAD_PACKET;
}

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    // A ten-thousandth; PROBELINK_FUZZ_SCALE_PPM sets another, e.g. a
    // smaller one to replay an input as a heavily loaded machine ran it.
    const char* scale = std::getenv("PROBELINK_FUZZ_SCALE_PPM");
    set_time_scale_ppm_for_tests(scale != nullptr ? std::strtoul(scale, nullptr, 10) : 100);
    // The settings file and the command log go into a folder of this
    // process's own, in memory where the system has it: parallel workers
    // sharing one folder on disk spent their time waiting for each other's
    // truncation of the same log.
    static std::string folder;
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    folder = std::string(base) + "/probelink-do-command-fuzz-" + std::to_string(getpid());
    mkdir(folder.c_str(), 0700);
    static const std::string module = folder + "/probelink-module";
    set_module_path_for_tests(module.c_str());
    std::atexit([] {
        unlink((folder + "/pp.log").c_str());
        unlink((folder + "/kestrova.ini").c_str());
        unlink((folder + "/kestrova.ini.new").c_str());
        rmdir(folder.c_str());
    });
    replace_link_ops_for_tests(LinkKind::tcp, &scripted_ops);
    replace_link_ops_for_tests(LinkKind::serial, &scripted_ops);
    replace_link_ops_for_tests(LinkKind::usb, &scripted_usb_ops);
}

constexpr const char* connect_texts[] = {"xxprobe", "COM1,9600", "USB", "USB=QIRA", "COM12,115200", "x", ""};

void step_connect(Input& in) {
    const std::uint8_t choice = in.byte();
    ScriptedLink& l = link();
    std::string text = connect_texts[choice % std::size(connect_texts)];
    if (choice & 0x80) {  // a text of the input's own
        text.clear();
        for (std::uint8_t n = in.byte() % 24; n > 0; --n) text.push_back(static_cast<char>(in.byte() | 1));
    }
    l.kind = text.rfind("COM", 0) == 0 ? LinkKind::serial : text.rfind("USB", 0) == 0 ? LinkKind::usb : LinkKind::tcp;
    uncertain = false;
    const std::uint8_t results = in.byte();
    l.connect_result = (results & 7) == 7 ? connect_failure_code(l.kind) : 0;
    Bytes packet(std::max<std::size_t>(text.size() + 2, 8), 0);
    std::memcpy(packet.data() + 1, text.data(), text.size());
    Bytes reply(4 + 8, 0xA5);
    const std::int32_t r = do_command(packet.data(), (results & 8) ? nullptr : reply.data());
    if (!documented(r)) finding("connect gave an undocumented result");
    for (std::size_t i = 4; i < reply.size(); ++i) {
        if (reply[i] != 0xA5) finding("connect wrote past its result word");
    }
}

// The head of the last packet, which a step may send again: sequences of the
// same command are where one reply is most easily taken for another.
Bytes last_head;

void step_packet(Input& in, std::uint8_t tag, bool again) {
    ScriptedLink& l = link();
    // The packet's head comes from the input; the rest of the buffer, as far
    // as the lengths say it reaches, is zero.
    if (!again || last_head.empty()) {
        last_head.assign(2 + in.byte() % 16, 0);
        last_head[0] = in.byte();
        if (last_head[0] & 1)
            last_head[0] = static_cast<std::uint8_t>(0x55 + (last_head[0] >> 4));  // mostly probe packets
        for (std::size_t i = 1; i < last_head.size(); ++i) last_head[i] = in.byte();
    }
    Bytes padded(static_cast<std::size_t>(max_send_length) + 16, 0);
    std::memcpy(padded.data(), last_head.data(), last_head.size());

    std::int32_t send = 2048, reply_length = 5;
    bool checked = false;
    bool refused = false;
    if (is_frame_marker(padded[0])) {
        const LinkState& s = link_state();
        const LengthResult lr =
            compute_lengths(padded.data(), {s.probe_version.major(), s.kind == LinkKind::usb}, send, reply_length);
        // A refused packet claims more than the bounds, so no buffer of an
        // exact size exists for it: it goes in the padded one.
        refused = lr == LengthResult::refused;
        checked = lr == LengthResult::ok;
    }
    if (padded[1] == command::log_control && is_frame_marker(padded[0])) reply_length = 5;
    // Long waits and huge replies cost time without finding more; replies
    // up to twice the ring still cross it (PROBELINK_FUZZ_MAX_REPLY sets
    // another bound).
    static const long max_reply = std::getenv("PROBELINK_FUZZ_MAX_REPLY") != nullptr
                                      ? std::strtol(std::getenv("PROBELINK_FUZZ_MAX_REPLY"), nullptr, 10)
                                      : 8192;
    if (!refused && (reply_length > max_reply || send > 8192)) return;
    if (refused) reply_length = 8;

    Bytes packet = refused ? padded : Bytes(padded.begin(), padded.begin() + std::max(send, 8));
    packet.shrink_to_fit();
    const std::size_t reply_size = static_cast<std::size_t>(std::max(reply_length, 8));
    constexpr std::size_t guard = 16;
    Bytes reply(reply_size + guard, 0xA5);

    const std::uint8_t script = in.byte();
    l.answer = static_cast<Answer>(script & 7);
    l.piece = in.byte();
    l.tag = tag;
    l.echo = (script & 0x10) == 0;
    l.send_result = (script & 0xE0) == 0xE0 ? (l.kind == LinkKind::serial ? PROBELINK_NO_PORT : PROBELINK_FAILED) : 0;
    l.usb_size = std::clamp(reply_length, 0, 4096);
    expected_reply_length = reply_length;

    const bool streamed = checked && download_streaming_applies(packet.data()) && is_streamed_block(packet.data());
    // A probe sends no reply to a block in the middle of a download stream.
    if (streamed) l.answer = Answer::silent;
    const Bytes before(packet.begin(), packet.begin() + 8);
    jitter();
    const std::int32_t r = do_command(packet.data(), reply.data());

    if (std::getenv("PROBELINK_FUZZ_TRACE") != nullptr) {
        std::fprintf(stderr, "packet %02X %02X send %d reply %d answer %d piece %d tag %d: %d, reply %02X %02X %02X\n",
                     packet[0], packet[1], send, reply_length, static_cast<int>(l.answer), l.piece, tag, r, reply[0],
                     reply[1], reply[4]);
    }
    if (!documented(r)) finding("a packet gave an undocumented result");
    for (std::size_t i = reply_size; i < reply.size(); ++i) {
        if (reply[i] != 0xA5) finding("a reply was written past its length");
    }
    // A packet without a length rule is read as it comes: what is left of a
    // reply of its that failed, or that came late, can become the head of a
    // later reply, and so can its own reply when it took other bytes (bytes
    // beyond an earlier reply's length) for it. Nothing can be said of
    // replies after such a one until the next connect.
    if (packet[0] == 0x00 && r == 0) uncertain = false;  // a connect starts afresh
    if (!checked && !refused && packet[0] > 0x01) {
        const Bytes own = scripted_reply(packet[1], reply_length, tag);
        if (r != 0 || l.answer != Answer::whole || !std::equal(own.begin(), own.end(), reply.begin())) uncertain = true;
    }
    if (r != 0 || !checked || uncertain || padded[1] == command::log_control) return;
    if (streamed) {
        Bytes made(before.begin(), before.begin() + 6);
        made[3] = 0;
        if (!std::equal(made.begin(), made.end(), reply.begin())) finding("a streamed block's reply is not its own");
        return;
    }
    const Bytes own = scripted_reply(packet[1], reply_length, tag);
    if (std::equal(own.begin(), own.end(), reply.begin())) return;
    for (const Bytes& w : wrong_code_replies) {
        if (w.size() > 1 && w[1] == packet[1]) return;
    }
    finding("a result of 0 came with another request's reply");
}

}  // namespace
}  // namespace probelink

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace probelink;
    setup_once();
    Input in{data, size};
    // Each input starts without a probe version, which changes the length
    // rules, so that it does not depend on the inputs run before it.
    // PROBELINK_FUZZ_VERSION starts it with another (a get_version reply's
    // bytes 4 to 7, as a number).
    static const std::uint32_t start_version = std::getenv("PROBELINK_FUZZ_VERSION") != nullptr
                                                   ? std::strtoul(std::getenv("PROBELINK_FUZZ_VERSION"), nullptr, 0)
                                                   : 0;
    link_state().probe_version.word = start_version;
    last_head.clear();
    uncertain = false;
    wrong_code_replies.clear();
    std::uint8_t tag = 0;
    int steps = 0;
    // Most inputs start on an open link, so that their steps reach the
    // exchange without having to find a connect first.
    const std::uint8_t start = in.byte();
    if ((start & 0x80) == 0) {
        // "xxprobe", "COM1,9600" or "USB", and a connect that succeeds.
        const std::uint8_t choice_and_results[2] = {static_cast<std::uint8_t>(start % 3), 0};
        Input implicit{choice_and_results, 2};
        step_connect(implicit);
    }
    while (!in.empty() && steps++ < 24) {
        const auto start = SteadyClock::now();
        const std::uint8_t op = in.byte();
        switch (op % 8) {
            case 0:
                step_connect(in);
                break;
            case 1: {
                Bytes packet{0x01, 0, 0, 0, 0, 0, 0, 0};
                if (do_command(packet.data(), nullptr) != 0) finding("a disconnect did not give 0");
                break;
            }
            case 2:
            case 3: {
                Bytes packet{0x55, 0xF1, static_cast<std::uint8_t>(op % 8 == 2 ? 1 : 3), 0, 0, 0, 0, 0};
                Bytes reply(8 + 16, 0xA5);
                if (do_command(packet.data(), reply.data()) != 0) finding("LOG_control did not give 0");
                if (reply[0] != 0x55 || reply[1] != 0xF1) finding("LOG_control's answer is wrong");
                break;
            }
            case 7:
                step_packet(in, ++tag, true);
                break;
            default:
                step_packet(in, ++tag, false);
                break;
        }
        // The longest wait of a step at this scale is the long wait's 6 ms
        // plus a read; anything near a second is a hang.
        if (SteadyClock::now() - start > std::chrono::seconds(2)) finding("a step did not end in bounded time");
    }
    Bytes end{0x01, 0, 0, 0, 0, 0, 0, 0};
    do_command(end.data(), nullptr);
    return 0;
}
