// The message bodies of probelink-serve's remote protocol: every field comes
// back as it went, each body has the bytes both sides have always sent, a
// body that is not exactly its fields is refused, and Read_USB's copy never
// writes past the caller's buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "remote_protocol.h"

namespace probelink::serve::wire {
namespace {

using I32 = std::numeric_limits<std::int32_t>;
using U32 = std::numeric_limits<std::uint32_t>;
using I64 = std::numeric_limits<std::int64_t>;

// The fields of each body, to compare.
auto fields(const Hello& m) { return std::tie(m.magic, m.version, m.auth, m.nonce); }
auto fields(const Auth& m) { return std::tie(m.nonce, m.proof); }
auto fields(const Welcome& m) { return std::tie(m.proof); }
auto fields(const Take& m) { return std::tie(m.variant, m.wait_ms, m.name); }
auto fields(const Lease& m) { return std::tie(m.result, m.exports, m.ticket, m.why); }
auto fields(const Busy& m) { return std::tie(m.since_ms, m.waiting, m.address, m.name); }
auto fields(const Attach& m) { return std::tie(m.ticket); }
auto fields(const Write& m) { return std::tie(m.flags, m.bytes); }
auto fields(const Read& m) { return std::tie(m.size); }
auto fields(const Exchanged& m) { return std::tie(m.write_result, m.read_result, m.count, m.bytes); }
auto fields(const Result& m) { return std::tie(m.result); }
auto fields(const Refused& m) { return std::tie(m.why); }

std::array<std::uint8_t, 32> filled(std::uint8_t first, std::uint8_t step = 1) {
    std::array<std::uint8_t, 32> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::uint8_t>(first + step * i);
    return a;
}

Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return b;
}

const std::string longest(longest_text, 'x');

// Encodes each value, decodes it over the next value of the list (so that
// a field that decode leaves alone shows), and finds every field back; the
// decoded value encodes to the same bytes.
template <typename T>
void expect_round_trips(const std::vector<T>& values) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        SCOPED_TRACE("value " + std::to_string(i));
        const Bytes body = values[i].encode();
        T back = values[(i + 1) % values.size()];
        ASSERT_TRUE(T::decode(body, back));
        EXPECT_TRUE(fields(back) == fields(values[i]));
        EXPECT_EQ(back.encode(), body);
    }
}

TEST(ServeCodec, EveryMessageRoundTripsWithEdgeValues) {
    expect_round_trips<Hello>({Hello{}, Hello{{{0, 0, 0, 0}}, 0, 0, Nonce{}},
                               Hello{{{0xFF, 0xFF, 0xFF, 0xFF}}, 0xFF, 0xFF, filled(0xFF, 0)}, [] {
                                   Hello h;
                                   h.auth = 1;
                                   h.nonce = filled(1);
                                   return h;
                               }()});
    expect_round_trips<Auth>({Auth{}, Auth{filled(1), filled(200)}, Auth{filled(0xFF, 0), filled(0xFF, 0)}});
    expect_round_trips<Welcome>({Welcome{}, Welcome{filled(9)}, Welcome{filled(0xFF, 0)}});
    expect_round_trips<Take>({Take{}, Take{I32::min(), U32::max(), longest}, Take{I32::max(), 1, "a"},
                              Take{-1, 600000, std::string("n\0l", 3)}});
    expect_round_trips<Lease>({Lease{}, Lease{I32::min(), 0xFF, filled(0xFF, 0), longest}, Lease{1, 15, filled(3), ""},
                               Lease{I32::max(), 1, Nonce{}, "why"}});
    expect_round_trips<Busy>({Busy{}, Busy{I64::min(), U32::max(), longest, longest}, Busy{I64::max(), 0, "", "name"},
                              Busy{-1, 1, "127.0.0.1:7700", ""}});
    expect_round_trips<Attach>({Attach{}, Attach{filled(5)}, Attach{filled(0xFF, 0)}});
    expect_round_trips<Write>(
        {Write{}, Write{0xFF, counting(1)}, Write{1, counting(largest_body - 1)}, Write{0, counting(65551)}});
    expect_round_trips<Read>({Read{}, Read{I32::min()}, Read{I32::max()}, Read{-1}, Read{4096}});
    expect_round_trips<Exchanged>({Exchanged{}, Exchanged{I32::min(), I32::max(), -1, counting(largest_read)},
                                   Exchanged{I32::max(), I32::min(), I32::max(), counting(1)},
                                   Exchanged{0, 0, 5000, counting(17)}});
    expect_round_trips<Result>({Result{}, Result{I32::min()}, Result{I32::max()}, Result{1}});
    expect_round_trips<Refused>({Refused{}, Refused{longest}, Refused{"its address is not allowed"}});
}

std::string hex(const Bytes& b) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    for (const std::uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 15];
    }
    return s;
}

// The bytes themselves, big-endian field after field, so that a change on
// the wire shows here and not only against the other side.
TEST(ServeCodec, EachBodyHasItsBytes) {
    const std::string n32 = hex(Bytes(32, 0xAB));
    const Nonce n = filled(0xAB, 0);
    struct Case {
        const char* name;
        Bytes body;
        std::string expected;
    };
    const Case cases[] = {
        {"HELLO",
         [&] {
             Hello h;
             h.auth = 1;
             h.nonce = n;
             return h.encode();
         }(),
         "504C52550101" + n32},
        {"AUTH", Auth{n, filled(0xCD, 0)}.encode(), n32 + hex(Bytes(32, 0xCD))},
        {"WELCOME", Welcome{n}.encode(), n32},
        {"TAKE", Take{-2, 0x01020304, "ab"}.encode(),
         "FFFFFFFE010203040002"
         "6162"},
        {"LEASE", Lease{1, 0x0F, n, "no"}.encode(),
         "000000010F" + n32 +
             "0002"
             "6E6F"},
        {"BUSY", Busy{0x0102030405060708, 3, "a", ""}.encode(),
         "0102030405060708"
         "00000003"
         "000161"
         "0000"},
        {"ATTACH", Attach{n}.encode(), n32},
        {"WRITE", Write{1, {0x55, 0x01}}.encode(), "015501"},
        {"WRITE without bytes", Write{0, {}}.encode(), "00"},
        {"READ", Read{4096}.encode(), "00001000"},
        {"EXCHANGED", Exchanged{0, 1, -1, {0xDE, 0xAD}}.encode(),
         "00000000"
         "00000001"
         "FFFFFFFF"
         "DEAD"},
        {"WRITTEN or CLOSED", Result{-1}.encode(), "FFFFFFFF"},
        {"REFUSED", Refused{"go"}.encode(),
         "0002"
         "676F"},
        {"REFUSED without a reason", Refused{}.encode(), "0000"},
        // A text longer than the protocol carries is cut, as it always was.
        {"TAKE with a long name", Take{0, 0, std::string(longest_text + 1, 'y')}.encode(),
         "00000000"
         "00000000"
         "00C8" +
             hex(Bytes(longest_text, 'y'))},
    };
    for (const Case& c : cases) EXPECT_EQ(hex(c.body), c.expected) << c.name;
}

// A body of the right fields followed by `extra`, or cut by `cut` bytes.
Bytes grown(Bytes body, const Bytes& extra) {
    body.insert(body.end(), extra.begin(), extra.end());
    return body;
}
Bytes cut(Bytes body, std::size_t n) {
    body.resize(body.size() - n);
    return body;
}
// A text field of length `n` (as its length says) holding `have` bytes.
Bytes text_field(std::size_t n, std::size_t have) {
    Bytes b{static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    b.insert(b.end(), have, 'z');
    return b;
}

// decode() of T on a body, with a value whose fields must stay as they are
// when the body is refused.
template <typename T>
std::function<bool(const Bytes&)> refuses(const T& sentinel) {
    return [sentinel](const Bytes& body) {
        T out = sentinel;
        const bool decoded = T::decode(body, out);
        return !decoded && fields(out) == fields(sentinel);
    };
}

TEST(ServeCodec, MalformedBodiesAreRefused) {
    const Bytes i32 = Read{7}.encode();
    const Bytes nonce(32, 1);
    const Bytes take_head = grown(i32, i32);                    // variant, wait
    const Bytes lease_head = grown(grown(i32, {0x0F}), nonce);  // result, exports, ticket
    const Bytes busy_head = grown(Bytes(8, 0), i32);            // since, waiting
    const auto hello = refuses(Hello{{{1, 2, 3, 4}}, 9, 9, filled(9)});
    const auto auth = refuses(Auth{filled(1), filled(2)});
    const auto welcome = refuses(Welcome{filled(3)});
    const auto take = refuses(Take{5, 6, "kept"});
    const auto lease = refuses(Lease{5, 6, filled(4), "kept"});
    const auto busy = refuses(Busy{5, 6, "kept", "kept"});
    const auto attach = refuses(Attach{filled(5)});
    const auto write = refuses(Write{5, {6}});
    const auto read = refuses(Read{5});
    const auto exchanged = refuses(Exchanged{5, 6, 7, {8}});
    const auto result = refuses(Result{5});
    const auto refused = refuses(Refused{"kept"});
    struct Case {
        const char* name;
        std::function<bool(const Bytes&)> refuses;
        Bytes body;
    };
    const Case cases[] = {
        {"HELLO empty", hello, {}},
        {"HELLO one short", hello, cut(Hello{}.encode(), 1)},
        {"HELLO one over", hello, grown(Hello{}.encode(), {0})},
        {"AUTH one short", auth, Bytes(63, 0)},
        {"AUTH one over", auth, Bytes(65, 0)},
        {"AUTH of the nonce alone", auth, nonce},
        {"WELCOME empty", welcome, {}},
        {"WELCOME one short", welcome, Bytes(31, 0)},
        {"WELCOME one over", welcome, Bytes(33, 0)},
        {"TAKE without its name", take, take_head},
        {"TAKE cut in its variant", take, Bytes(3, 0)},
        {"TAKE with half a name length", take, grown(take_head, {0})},
        {"TAKE with a name shorter than its length", take, grown(take_head, text_field(5, 4))},
        {"TAKE with a name too long", take, grown(take_head, text_field(longest_text + 1, longest_text + 1))},
        {"TAKE with a name of the largest length", take, grown(take_head, text_field(0xFFFF, 3))},
        {"TAKE with a byte left over", take, grown(grown(take_head, text_field(1, 1)), {0})},
        {"LEASE without its reason", lease, lease_head},
        {"LEASE cut in its ticket", lease, cut(lease_head, 1)},
        {"LEASE with a reason too long", lease, grown(lease_head, text_field(longest_text + 1, longest_text + 1))},
        {"LEASE with a byte left over", lease, grown(grown(lease_head, text_field(0, 0)), {0})},
        {"BUSY cut in its time", busy, Bytes(7, 0)},
        {"BUSY without its texts", busy, busy_head},
        {"BUSY without the holder's name", busy, grown(busy_head, text_field(2, 2))},
        {"BUSY with a name too long", busy,
         grown(grown(busy_head, text_field(0, 0)), text_field(longest_text + 1, longest_text + 1))},
        {"BUSY with a byte left over", busy, grown(grown(grown(busy_head, text_field(0, 0)), text_field(0, 0)), {0})},
        {"ATTACH empty", attach, {}},
        {"ATTACH one short", attach, Bytes(31, 0)},
        {"ATTACH one over", attach, Bytes(33, 0)},
        {"WRITE empty", write, {}},
        {"WRITE longer than a frame holds", write, Bytes(largest_body + 1, 0)},
        {"READ empty", read, {}},
        {"READ one short", read, Bytes(3, 0)},
        {"READ one over", read, Bytes(5, 0)},
        {"EXCHANGED empty", exchanged, {}},
        {"EXCHANGED without its count", exchanged, Bytes(8, 0)},
        {"EXCHANGED one short of its count", exchanged, Bytes(11, 0)},
        {"EXCHANGED with more bytes than a read gives", exchanged, Bytes(12 + largest_read + 1, 0)},
        {"WRITTEN or CLOSED empty", result, {}},
        {"WRITTEN or CLOSED one short", result, Bytes(3, 0)},
        {"WRITTEN or CLOSED one over", result, Bytes(5, 0)},
        {"REFUSED empty", refused, {}},
        {"REFUSED with a reason shorter than its length", refused, text_field(3, 2)},
        {"REFUSED with a reason too long", refused, text_field(longest_text + 1, longest_text + 1)},
        {"REFUSED with a byte left over", refused, grown(text_field(1, 1), {0})},
    };
    for (const Case& c : cases) EXPECT_TRUE(c.refuses(c.body)) << c.name;
}

// Read_USB's copy: the bytes that fit in the caller's `size`, never one
// more; the count given back, cut to what was copied when it is positive.
TEST(ServeCodec, TheReadsCopyStaysInsideTheCallersBuffer) {
    struct Case {
        std::int32_t size;
        std::int32_t count;
        std::size_t bytes;
        std::size_t copied;
        std::int32_t given;
    };
    const Case cases[] = {
        {16, 16, 16, 16, 16},  // all of it
        {16, 5, 5, 5, 5},      // less than asked for
        {4, 16, 16, 4, 4},     // more bytes than room: cut
        {16, 1000, 3, 3, 3},   // a count beyond the bytes: the bytes'
        {16, 2, 10, 10, 2},    // a count below the bytes: the count, the bytes copied
        {0, 5, 5, 0, 0},       // no room
        {-1, 5, 5, 0, 0},      // a negative size: no room
        {I32::min(), I32::max(), 64, 0, 0},
        {8, 0, 8, 8, 0},    // a count of 0
        {8, -3, 8, 8, -3},  // a negative count is given as it is
        {8, I32::min(), 0, 0, I32::min()},
        {I32::max(), I32::max(), largest_read, largest_read, static_cast<std::int32_t>(largest_read)},
    };
    constexpr std::uint8_t guard = 0xEE;
    for (const Case& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size) + ", count " + std::to_string(c.count) + ", bytes " +
                     std::to_string(c.bytes));
        const Exchanged e{0, 0, c.count, counting(c.bytes)};
        // The caller's buffer, with guard bytes behind it.
        const std::size_t room = c.size > 0 ? std::min<std::size_t>(c.size, largest_read + 16) : 0;
        std::vector<std::uint8_t> buffer(room + 64, guard);
        EXPECT_EQ(copy_read(e, buffer.data(), c.size), c.given);
        for (std::size_t i = 0; i < buffer.size(); ++i) {
            const std::uint8_t want = i < c.copied ? e.bytes[i] : guard;
            ASSERT_EQ(buffer[i], want) << "at " << i;
        }
    }
}

}  // namespace
}  // namespace probelink::serve::wire
