#include "reception/receive.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <thread>

#include "links/link.h"
#include "packet/packet.h"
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
        if (ops.wait_input != nullptr) {
            const std::int32_t ready = ops.wait_input(control.handle);
            if (ready < 0) return;
            if (ready == 0) continue;
        }
        // Only a link that has said its input is there may receive into a
        // waiting reader's buffer: the receive then cannot block. Every
        // link's input, USB's too, is kept in the order it came: what is
        // unread before a request is dropped by the exchange, which knows
        // which late replies it belongs to.
        const ReplyRing::Store store = ring.begin_store(buffer, receive_size, ops.wait_input != nullptr, control.stop);
        const std::int32_t received = ops.receive(store.size, store.destination, control.handle);
        // Never trust a link to have stayed within the size it was given.
        const std::int32_t kept = std::clamp(received, 0, store.size);
        if (!ring.end_store(store, kept, control.stop) || received < 0) return;
    }
}

void receive_thread(std::shared_ptr<ReceiveControl> control) {
    receive_loop(*control);
    // A thread that was stopped says nothing to the ring: the next link may
    // already be using it.
    if (!control->stop.load()) reply_ring().end_input();
    std::lock_guard<std::mutex> lock(control->mutex);
    control->ended = true;
    control->ended_cv.notify_all();
}

// Bytes that earlier replies still owe, oldest first, as the caller's thread
// knows them after reads that failed. A probe answers in order, so a late
// reply, or the rest of one, comes before the reply to the next request.
struct Owed {
    std::uint32_t count;       // bytes still to come, header included
    std::uint8_t code;         // the code its header must carry
    std::uint8_t header_left;  // 2: marker and code not yet seen; 1: code only; 0: the rest
    // A text that is not a reply (the rest of the serial service's echo):
    // the bytes it still owes, exactly; header_left 2 until any of it came.
    const std::uint8_t* text = nullptr;
};
struct Late {
    std::array<Owed, 32> owed{};
    std::size_t n = 0;
    bool mismatch = false;  // the last read found a reply to another request
};

Late& late() {
    static Late state;  // the caller's thread only
    return state;
}

void owe(const Owed& o) {
    Late& l = late();
    if (o.count == 0) return;
    // With more late replies than this outstanding (a minute and a half of
    // TCP waits) the probe is answering nothing in time; the oldest is
    // forgotten, and should it still come, it could be taken for a reply.
    if (l.n == l.owed.size()) {
        std::move(l.owed.begin() + 1, l.owed.end(), l.owed.begin());
        --l.n;
    }
    l.owed[l.n++] = o;
}

// How many bytes of an owed text are looked at before they are taken for it.
constexpr std::uint32_t text_match = 5;

enum class TextMatch { yes, no, not_yet };

// Whether what is unread begins with the next bytes of the owed text `o`: as
// many as text_match, or what is left of it. Each byte is judged as it comes;
// not_yet when the deadline passed with those that came still matching.
TextMatch text_at_front(const Owed& o, Clock::time_point deadline) {
    ReplyRing& ring = reply_ring();
    const std::uint32_t m = std::min(o.count, text_match);
    std::uint8_t head[text_match];
    for (std::uint32_t i = 0; i < m; ++i) {
        if (!ring.wait_for_count(i + 1, deadline)) return TextMatch::not_yet;
        ring.peek(head, i + 1);
        if (head[i] != o.text[i]) return TextMatch::no;
    }
    return TextMatch::yes;
}

// Forgets the `n` oldest replies owed.
void drop_owed(std::size_t n) {
    Late& l = late();
    n = std::min(n, l.n);
    std::move(l.owed.begin() + static_cast<std::ptrdiff_t>(n), l.owed.begin() + static_cast<std::ptrdiff_t>(l.n),
              l.owed.begin());
    l.n -= n;
}

// Drops what earlier replies owe, as it comes, until `deadline`: true when
// nothing is owed any more. A late reply is known by its header, and what
// comes is judged in the order the probe answers:
// - bytes that cannot begin a reply are stray bytes: bytes beyond a reply's
//   length, or what is left of a reply already given up. They are dropped and
//   prove nothing: a late reply may still come behind them;
// - a header with the code of a reply owed after the oldest one: the replies
//   before that one were lost;
// - a header with the code of the request about to be read (`current`), when
//   no reply owed carries it: every reply owed was lost;
// - any other header is the oldest owed reply, come with a wrong code: it is
//   dropped as that reply, and the later ones stay owed;
// - but a reply owed with the `guarded` code (that of the request to be read)
//   is given up for no header but one with that code: a header of another
//   code that would give it up is taken for a stray byte.
// So a reply is taken as the current one only once nothing that comes ahead
// of it can still be a late reply to the same command. A text owed (the rest
// of a serial service echo that came late) is known by its next bytes: they
// drop it, and the replies owed ahead of it were lost; a frame marker where
// it is the oldest owed means it was lost. Before a text that is not a reply
// (`text_next`: the serial service's echo), a byte that cannot begin a reply
// is that text, or an owed one: every reply owed ahead of it was lost.
bool skip_owed(Clock::time_point deadline, ReplyCode current, ReplyCode guarded, bool text_next = false) {
    ReplyRing& ring = reply_ring();
    Late& l = late();
    while (l.n > 0) {
        Owed& o = l.owed[0];
        if (o.text != nullptr) {
            // The rest of a text comes as it was sent, or not at all.
            const TextMatch match = text_at_front(o, deadline);
            if (match == TextMatch::not_yet) return false;
            if (match == TextMatch::yes) {
                const std::uint32_t m = std::min(o.count, text_match);
                ring.discard(m);
                o.text += m;
                o.count -= m;
                o.header_left = 0;
                if (o.count == 0) drop_owed(1);
                continue;
            }
            std::uint8_t first;
            ring.peek(&first, 1);
            if (o.header_left == 2 && !is_frame_marker(first)) {
                // A stray byte: the text may still come behind it.
                ring.discard(1);
                continue;
            }
            // A reply, or a text cut short: the rest of the text was lost.
            drop_owed(1);
            continue;
        }
        if (o.header_left == 2) {
            if (!ring.wait_for_count(2, deadline)) return false;
            std::uint8_t head[2];
            ring.peek(head, 2);
            if (!is_frame_marker(head[0])) {
                // A text owed behind this reply, come now: the replies ahead
                // of it were lost.
                std::size_t t = 1;
                while (t < l.n && !(l.owed[t].text != nullptr && l.owed[t].text[0] == head[0])) ++t;
                if (text_next) {
                    // The text itself, late or the one now awaited.
                    drop_owed(t);
                    if (t < l.n) continue;
                    break;
                }
                if (t < l.n) {
                    const TextMatch match = text_at_front(l.owed[t], deadline);
                    if (match == TextMatch::not_yet) return false;
                    if (match == TextMatch::yes) {
                        drop_owed(t);
                        continue;
                    }
                }
                ring.discard(1);
                continue;
            }
            if (head[1] != o.code) {
                std::size_t k = 1;
                while (k < l.n &&
                       !(l.owed[k].text == nullptr && l.owed[k].header_left == 2 && l.owed[k].code == head[1]))
                    ++k;
                // A reply owed with the code of the request to be read is
                // never given up for a header of another code: should the
                // header be stray bytes that look like one (the stream being
                // out of step after a lost tail), that late reply could
                // still come and be taken for the request's own. The header
                // is a stray byte then; at worst the request's own reply is
                // taken for the late one, and the read fails.
                const auto guards = [&](std::size_t end) {
                    for (std::size_t j = 0; j < end; ++j) {
                        if (guarded && l.owed[j].text == nullptr && l.owed[j].code == *guarded) return true;
                    }
                    return false;
                };
                if (k < l.n) {
                    if (guards(k)) {
                        ring.discard(1);
                        continue;
                    }
                    drop_owed(k);
                    continue;
                }
                if (current && head[1] == *current) {
                    drop_owed(l.n);
                    break;
                }
                if (guards(1)) {
                    ring.discard(1);
                    continue;
                }
            }
            o.header_left = 0;
        } else if (o.header_left == 1) {
            // What looked like its marker came; a code byte that is not this
            // reply's says it was a stray byte, and the whole reply may still
            // come.
            if (!ring.wait_for_count(1, deadline)) return false;
            std::uint8_t code;
            ring.peek(&code, 1);
            if (code != o.code) {
                o.header_left = 2;
                ++o.count;
                continue;
            }
            o.header_left = 0;
        }
        while (o.count > 0) {
            o.count -= ring.discard(o.count);
            if (o.count > 0 && !ring.wait_for_count(1, deadline)) return false;
        }
        drop_owed(1);
    }
    return true;
}

// Checks the header bytes of a reply from `from` up to `to` (at most 2).
bool header_fits(const std::uint8_t* reply, std::int32_t from, std::int32_t to, std::uint8_t code) {
    for (std::int32_t i = from; i < std::min(to, 2); ++i) {
        if (i == 0 && !is_frame_marker(reply[0])) return false;
        if (i == 1 && reply[1] != code) return false;
    }
    return true;
}

// After a failed read: the rest of the reply is owed, and dropped when it
// comes. Only replies whose header is known are followed this way. A read that
// found another request's reply first owes its whole reply, which may still
// come behind what came. When the stream is out of step because a probe lost
// a reply or part of one, this can drop later replies to the same command as
// well, until a reply to another command puts it back in step: never taking
// one reply for another comes first.
void owe_rest_of_reply(std::int32_t count, std::int32_t received, ReplyCode code) {
    if (!code) return;
    if (late().mismatch) {
        owe({static_cast<std::uint32_t>(count), *code, 2});
        return;
    }
    const auto left = static_cast<std::uint32_t>(count - received);
    if (received == 0) {
        owe({left, *code, 2});
    } else if (received == 1) {
        owe({left, *code, 1});
    } else {
        owe({left, 0, 0});
    }
}

}  // namespace

ReceiveThread* start_receive_thread(LinkKind kind, LinkHandle handle) {
    reply_ring().restart();
    late() = Late{};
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
    if (const auto wake = link_ops(control.kind).wake) wake(control.handle);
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
    if (count <= 0) return ring_empty;
    const std::int32_t k = reply_ring().take(destination, count, deadline_after(slice * wait_slices()));
    return k > 0 ? k : ring_empty;
}

std::int32_t read_reply_more(std::uint8_t* destination, std::int32_t count, std::int32_t& received, ReplyCode code) {
    if (count < 0 || received < 0 || received > count) return reply_short;
    ReplyRing& ring = reply_ring();
    Late& l = late();
    l.mismatch = false;
    const Clock::time_point deadline = deadline_after(slice * wait_slices());
    if (received == 0 && !skip_owed(deadline, code, code)) return reply_short;
    while (received < count) {
        // Until the header is there, each piece is looked at as it comes, so
        // that a reply to another request ends the read at once; after that
        // the read waits for all that is still missing.
        const std::int32_t left = count - received;
        const std::int32_t least = code && received < 2 ? std::min(2 - received, left) : left;
        const std::int32_t k = ring.take(destination + received, left, deadline, least);
        if (k <= 0) return reply_short;
        if (code && !header_fits(destination, received, received + k, *code)) {
            // Not this request's reply: whatever is unread belongs with it.
            received += k;
            ring.drop_unread();
            l.mismatch = true;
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

void owe_text(const std::uint8_t* text, std::uint32_t count) {
    if (count > 0) owe({count, 0, 2, text});
}

bool reply_can_still_come() {
    if (late().mismatch) return false;
    ReplyRing& ring = reply_ring();
    return !ring.ended() || ring.state().count > 0;
}

void settle_before_request(ReplyCode next) {
    // Whatever is unread once the owed bytes are gone belongs to no request
    // (bytes beyond a reply's length). Owed bytes that have not all come stay
    // owed, and so does a late header that has come in part.
    // Nothing of the next reply can be here yet, so a header that no owed
    // reply carries is the oldest owed one, come with a wrong code.
    if (skip_owed(Clock::now(), std::nullopt, next)) reply_ring().drop_unread();
}

void skip_owed_replies() { skip_owed(deadline_after(slice * wait_slices()), std::nullopt, std::nullopt, true); }

}  // namespace probelink
