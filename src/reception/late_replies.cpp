// The late-reply accounting of the caller's thread: what replies that came
// too late still owe, and how what comes is judged against it.
#include "reception/late_replies.h"

#include <algorithm>
#include <array>

#include "packet/packet.h"
#include "reception/reply_ring.h"

namespace probelink {
namespace {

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

}  // namespace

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
namespace {
// Whether `b` is the first byte of a text owed behind the oldest owed item.
bool starts_owed_text(const Late& l, std::uint8_t b) {
    for (std::size_t t = 1; t < l.n; ++t) {
        if (l.owed[t].text != nullptr && l.owed[t].text[0] == b) return true;
    }
    return false;
}
}  // namespace

bool skip_owed(Clock::time_point deadline, ReplyCode current, ReplyCode guarded, bool text_next) {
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
                // A byte that is neither a marker nor the start of a text
                // owed is a stray byte, dropped once the byte behind it is
                // there. A run of them (a probe that floods the link) goes
                // in one drop, as one at a time would have it go.
                if (!text_next) {
                    std::uint8_t run[256];
                    const std::uint32_t seen = ring.peek(run, sizeof run);
                    std::uint32_t k = 0;
                    while (k + 1 < seen && !is_frame_marker(run[k]) && !starts_owed_text(l, run[k])) ++k;
                    if (k > 0) {
                        ring.discard(k);
                        continue;
                    }
                }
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

void owe_text_bytes(const std::uint8_t* text, std::uint32_t count) {
    if (count > 0) owe({count, 0, 2, text});
}

void forget_late_replies() { late() = Late{}; }

void set_late_mismatch(bool mismatch) { late().mismatch = mismatch; }

bool late_mismatch() { return late().mismatch; }

}  // namespace probelink
