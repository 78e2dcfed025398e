/*
 * Builds and reads the frames that pass between the server and the remote library. Going out, a
 * message's encode() lays its fields into a body through BodyWriter, frame_bytes() puts length and
 * type before it, and FrameSocket sends the result. Coming in, FrameSocket feeds what it receives
 * to its FrameReader, which hands out one whole frame at a time, and the message's decode() takes
 * the body apart through BodyReader. Numbers go highest byte first. A bad length ends the reading
 * of a connection for good, while a bad body only makes decode() say false.
 */
#include "remote_protocol.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <utility>

namespace probelink::serve::wire {

// The type byte of a received frame is cast without a check, so a value outside the enumeration
// can come here and ends at "unknown". With no default case, a compiler can warn when a new Type
// has no name.
const char* type_name(Type type) {
    switch (type) {
        case Type::hello: return "HELLO";
        case Type::welcome: return "WELCOME";
        case Type::lease: return "LEASE";
        case Type::busy: return "BUSY";
        case Type::exchanged: return "EXCHANGED";
        case Type::written: return "WRITTEN";
        case Type::closed: return "CLOSED";
        case Type::refused: return "REFUSED";
        case Type::keepalive: return "KEEPALIVE";
        case Type::attached: return "ATTACHED";
        case Type::auth: return "AUTH";
        case Type::take: return "TAKE";
        case Type::write: return "WRITE";
        case Type::read: return "READ";
        case Type::close: return "CLOSE";
        case Type::attach: return "ATTACH";
    }
    return "unknown";
}

// The length counts the type byte and the body but not itself: an empty KEEPALIVE is 00 00 00 01
// 09. No limit is checked here, and a body over largest_body turns the peer's FrameReader bad.
Bytes frame_bytes(Type type, const Bytes& body) {
    const std::uint32_t length = static_cast<std::uint32_t>(body.size() + 1);
    Bytes out;
    out.reserve(5 + body.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(length >> shift));
    out.push_back(static_cast<std::uint8_t>(type));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

void FrameReader::feed(const std::uint8_t* bytes, std::size_t count) {
    // After a bad length nothing tells where the next frame begins, so whatever still comes is
    // dropped.
    if (!problem_.empty() || count == 0) return;
    if (used_ > 0 && used_ == held_.size()) {
        held_.clear();
        used_ = 0;
    }
    held_.insert(held_.end(), bytes, bytes + count);
}

// Takes nothing from held_ until the whole frame is there, so a call that gave more can simply be
// repeated after the next feed(). One feed() may bring several frames, which come out one per
// call.
FrameReader::Got FrameReader::next(Frame& frame) {
    if (!problem_.empty()) return Got::bad;
    const std::size_t have = held_.size() - used_;
    if (have < 4) return Got::more;
    const std::uint8_t* at = held_.data() + used_;
    const std::uint32_t length = (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) |
                                 (std::uint32_t{at[2]} << 8) | at[3];
    // Judged as soon as the four length bytes are there, so held_ is not filled up waiting for a
    // frame of a huge announced length. The largest length is 65,793: a body of 65,792 and the
    // type byte.
    if (length == 0 || length > largest_body + 1) {
        problem_ = "a frame of length " + std::to_string(length) + " (1 to " + std::to_string(largest_body + 1) +
                   " are framed)";
        held_.clear();
        used_ = 0;
        return Got::bad;
    }
    if (have < 4 + std::size_t{length}) return Got::more;
    frame.type = static_cast<Type>(at[4]);
    // With a length of 4 the body is the 3 bytes from at + 5 up to at + 8. The pointer looks into
    // held_, so the copy has to be made before held_ is cleared or erased below.
    frame.body.assign(at + 5, at + 4 + length);
    used_ += 4 + length;
    if (used_ == held_.size()) {
        held_.clear();
        // Erasing at the front moves all the bytes behind it, so it waits until more than 64 KiB
        // are used up instead of happening for each frame.
        used_ = 0;
    } else if (used_ > 65536) {
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(used_));
        used_ = 0;
    }
    return Got::frame;
}

BodyWriter& BodyWriter::u8(std::uint8_t v) {
    out_.push_back(v);
    return *this;
}
BodyWriter& BodyWriter::u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
    return *this;
}
BodyWriter& BodyWriter::i32(std::int32_t v) { return u32(static_cast<std::uint32_t>(v)); }
// Sent as two 32-bit halves, the high one first: 0x100000005 goes out as 1 and then 5.
BodyWriter& BodyWriter::i64(std::int64_t v) {
    u32(static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32));
    return u32(static_cast<std::uint32_t>(v));
}
BodyWriter& BodyWriter::raw(const std::uint8_t* bytes, std::size_t count) {
    if (count > 0) out_.insert(out_.end(), bytes, bytes + count);
    return *this;
}
// A text of 300 bytes goes out as 00 C8 and its first 200 bytes. Without the cut
// BodyReader::text() would refuse it and the whole message with it.
BodyWriter& BodyWriter::text(const std::string& s) {
    const std::size_t n = s.size() < longest_text ? s.size() : longest_text;
    out_.push_back(static_cast<std::uint8_t>(n >> 8));
    out_.push_back(static_cast<std::uint8_t>(n));
    return raw(reinterpret_cast<const std::uint8_t*>(s.data()), n);
}

// Every read is checked here first. at_ never passes the end, so the subtraction cannot wrap. Once
// ok_ is false each later read fails too, so a decoder may read all its fields and ask done() once
// at the end.
bool BodyReader::take(std::size_t count) {
    if (!ok_ || body_.size() - at_ < count) {
        ok_ = false;
        return false;
    }
    return true;
}
std::uint8_t BodyReader::u8() {
    if (!take(1)) return 0;
    return body_[at_++];
}
std::uint32_t BodyReader::u32() {
    if (!take(4)) return 0;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | body_[at_++];
    return v;
}
std::int32_t BodyReader::i32() { return static_cast<std::int32_t>(u32()); }
std::int64_t BodyReader::i64() {
    // Two statements, because the order of two u32() calls within one expression is not fixed and
    // the halves could be swapped.
    const std::uint64_t high = u32();
    const std::uint64_t low = u32();
    return static_cast<std::int64_t>((high << 32) | low);
}
bool BodyReader::raw(std::uint8_t* into, std::size_t count) {
    if (!take(count)) return false;
    if (count > 0) std::memcpy(into, body_.data() + at_, count);
    at_ += count;
    return true;
}
std::string BodyReader::text() {
    if (!take(2)) return {};
    const std::size_t n = (std::size_t{body_[at_]} << 8) | body_[at_ + 1];
    at_ += 2;
    // Refused even when the bytes are all there, the same limit as the writer's.
    if (n > longest_text) {
        ok_ = false;
        return {};
    }
    if (!take(n)) return {};
    std::string s(reinterpret_cast<const char*>(body_.data() + at_), n);
    at_ += n;
    return s;
}
// Moves to the end of the body, so done() holds afterwards. A field read this way must therefore
// be the last one.
Bytes BodyReader::rest() {
    if (!ok_) return {};
    Bytes r(body_.begin() + static_cast<std::ptrdiff_t>(at_), body_.end());
    at_ = body_.size();
    return r;
}

namespace {

// Reads a body into a copy of the struct, which reaches `out` only when
// the body held exactly its fields.
template <typename T, typename Fields>
bool decode_body(const Bytes& body, T& out, Fields fields) {
    if (body.size() > largest_body) return false;
    BodyReader in(body);
    T got;
    fields(in, got);
    // Catches a short body and a long one alike, so the field readers need not look at what raw()
    // returns. A REFUSED body of 00 02 and two letters passes, and with one more byte it fails.
    if (!in.done()) return false;
    out = std::move(got);
    return true;
}

}  // namespace

Bytes Hello::encode() const {
    return BodyWriter().raw(magic.data(), magic.size()).u8(version).u8(auth).raw(nonce.data(), nonce.size()).bytes();
}
// A body of 38 bytes: 4 of magic, version, auth and a nonce of 32. Only the size is tested, and
// whether magic and version fit is for the caller to judge.
bool Hello::decode(const Bytes& body, Hello& out) {
    return decode_body(body, out, [](BodyReader& in, Hello& h) {
        in.raw(h.magic.data(), h.magic.size());
        h.version = in.u8();
        h.auth = in.u8();
        in.raw(h.nonce.data(), h.nonce.size());
    });
}

Bytes Auth::encode() const {
    return BodyWriter().raw(nonce.data(), nonce.size()).raw(proof.data(), proof.size()).bytes();
}
// The body is 64 bytes whether a token is in use or not, since the proof is sent even when it is
// all zeros.
bool Auth::decode(const Bytes& body, Auth& out) {
    return decode_body(body, out, [](BodyReader& in, Auth& a) {
        in.raw(a.nonce.data(), a.nonce.size());
        in.raw(a.proof.data(), a.proof.size());
    });
}

Bytes Welcome::encode() const { return BodyWriter().raw(proof.data(), proof.size()).bytes(); }
bool Welcome::decode(const Bytes& body, Welcome& out) {
    return decode_body(body, out, [](BodyReader& in, Welcome& w) { in.raw(w.proof.data(), w.proof.size()); });
}

Bytes Take::encode() const { return BodyWriter().i32(variant).u32(wait_ms).text(name).bytes(); }
bool Take::decode(const Bytes& body, Take& out) {
    return decode_body(body, out, [](BodyReader& in, Take& t) {
        t.variant = in.i32();
        t.wait_ms = in.u32();
        t.name = in.text();
    });
}

Bytes Lease::encode() const {
    return BodyWriter().i32(result).u8(exports).raw(ticket.data(), ticket.size()).text(why).bytes();
}
// The shortest body is 39 bytes: 4 for the result, 1 for the exports, 32 for the ticket and 2 for
// the length of an empty text.
bool Lease::decode(const Bytes& body, Lease& out) {
    return decode_body(body, out, [](BodyReader& in, Lease& l) {
        l.result = in.i32();
        l.exports = in.u8();
        in.raw(l.ticket.data(), l.ticket.size());
        l.why = in.text();
    });
}

Bytes Busy::encode() const { return BodyWriter().i64(since_ms).u32(waiting).text(address).text(name).bytes(); }
bool Busy::decode(const Bytes& body, Busy& out) {
    return decode_body(body, out, [](BodyReader& in, Busy& b) {
        b.since_ms = in.i64();
        b.waiting = in.u32();
        b.address = in.text();
        b.name = in.text();
    });
}

Bytes Attach::encode() const { return BodyWriter().raw(ticket.data(), ticket.size()).bytes(); }
bool Attach::decode(const Bytes& body, Attach& out) {
    return decode_body(body, out, [](BodyReader& in, Attach& a) { in.raw(a.ticket.data(), a.ticket.size()); });
}

Bytes Write::encode() const { return BodyWriter().u8(flags).raw(bytes.data(), bytes.size()).bytes(); }
// The bytes have no length of their own, which follows from the frame's: a body of 5 is the flags
// and 4 bytes to write, and a body of 1 is an empty write.
bool Write::decode(const Bytes& body, Write& out) {
    return decode_body(body, out, [](BodyReader& in, Write& w) {
        w.flags = in.u8();
        w.bytes = in.rest();
    });
}

Bytes Read::encode() const { return BodyWriter().i32(size).bytes(); }
bool Read::decode(const Bytes& body, Read& out) {
    return decode_body(body, out, [](BodyReader& in, Read& r) { r.size = in.i32(); });
}

Bytes Exchanged::encode() const {
    return BodyWriter().i32(write_result).i32(read_result).i32(count).raw(bytes.data(), bytes.size()).bytes();
}
bool Exchanged::decode(const Bytes& body, Exchanged& out) {
    // The 12 are the three numbers before the bytes, so a body may have 4108 bytes at most.
    // encode() does not check this, so the sender must keep to it.
    if (body.size() > 12 + largest_read) return false;  // the server reads at most largest_read
    return decode_body(body, out, [](BodyReader& in, Exchanged& e) {
        e.write_result = in.i32();
        e.read_result = in.i32();
        e.count = in.i32();
        e.bytes = in.rest();
    });
}

Bytes Result::encode() const { return BodyWriter().i32(result).bytes(); }
bool Result::decode(const Bytes& body, Result& out) {
    return decode_body(body, out, [](BodyReader& in, Result& r) { r.result = in.i32(); });
}

Bytes Refused::encode() const { return BodyWriter().text(why).bytes(); }
bool Refused::decode(const Bytes& body, Refused& out) {
    return decode_body(body, out, [](BodyReader& in, Refused& r) { r.why = in.text(); });
}

// With 6 bytes, a count of 10 and a size of 4, 4 bytes are copied and 4 is given back. A count of
// 3 with room for all 6 gives 3, and a count of 0 or less is passed on unchanged.
std::int32_t copy_read(const Exchanged& exchanged, std::uint8_t* buffer, std::int32_t size) {
    const std::size_t room = size > 0 ? static_cast<std::size_t>(size) : 0;
    const std::size_t n = std::min(exchanged.bytes.size(), room);
    if (n > 0) std::memcpy(buffer, exchanged.bytes.data(), n);
    const std::int32_t got = exchanged.count;
    return got > 0 ? static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(got), n)) : got;
}

namespace {

// The label goes in without its ending zero. Both labels have 22 characters, so the message is 86
// bytes on either side, with the nonces at the same places.
Digest proof(const char* label, const std::string& token, const Nonce& first, const Nonce& second) {
    Bytes message(label, label + std::strlen(label));
    message.insert(message.end(), first.begin(), first.end());
    message.insert(message.end(), second.begin(), second.end());
    return hmac_sha256(token, message.data(), message.size());
}

}  // namespace

Digest client_proof(const std::string& token, const Nonce& server, const Nonce& client) {
    return proof("probelink-serve client", token, server, client);
}
Digest server_proof(const std::string& token, const Nonce& server, const Nonce& client) {
    // The nonces go in the opposite order to the client's proof. Both sides must keep this order
    // and the labels, or no proof will match.
    return proof("probelink-serve server", token, client, server);
}

Nonce random_nonce() {
    static std::random_device device;
    Nonce n{};
    // Eight draws of 32 bits fill the 32 bytes. The size has to stay a multiple of four, as n[i +
    // j] is not checked against the end.
    for (std::size_t i = 0; i < n.size(); i += 4) {
        const std::uint32_t r = device();
        for (std::size_t j = 0; j < 4; ++j) n[i + j] = static_cast<std::uint8_t>(r >> (8 * j));
    }
    return n;
}

// Takes over the handle, which the destructor closes, so the caller must not close it too. The
// socket is made blocking because the time limits work only on receives and sends that wait.
FrameSocket::FrameSocket(SocketHandle s, std::int32_t slice_ms, std::int32_t send_ms) : socket_(s) {
    socket_set_blocking(s, true);
    socket_set_no_delay(s);
    socket_set_timeouts(s, slice_ms, send_ms);
}

FrameSocket::~FrameSocket() {
    if (socket_ != invalid_socket) socket_close(socket_);
}

void FrameSocket::shutdown() { socket_shutdown(socket_); }

// True with got false means a quiet slice: nothing came, but the connection still stands. With
// awake_us_ set it first looks again and again for that long, then falls back to one blocking
// receive.
bool FrameSocket::receive_some(bool& got) {
    got = false;
    SocketError error = SocketError::none;
    if (awake_us_ > 0) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point until = Clock::now() + std::chrono::microseconds(awake_us_);
        do {
#ifdef _WIN32
            // The socket blocks: look at what has come first (Wine answers
            // that without a wait), and receive only once something has.
            const int unread = socket_unread(socket_);
            // In a do loop, continue goes to the time test at the bottom, so this still ends when
            // the looking time is over.
            if (unread == 0) continue;
            if (unread < 0) break;  // the receive below finds out why
#endif
            const int n = socket_recv_two(socket_, buffer_, static_cast<int>(sizeof buffer_), nullptr, 0, error);
            if (n > 0) {
                reader_.feed(buffer_, static_cast<std::size_t>(n));
                got = true;
                return true;
            }
            // 0 means the peer has closed. Only would_block, nothing there yet, is a reason to
            // look again.
            if (n == 0 || error != SocketError::would_block) return false;
        } while (Clock::now() < until);
    }
    const int n = socket_recv(socket_, buffer_, static_cast<int>(sizeof buffer_), error);
    if (n > 0) {
        reader_.feed(buffer_, static_cast<std::size_t>(n));
        got = true;
        return true;
    }
    // A receive that reached its time limit is no failure, so it is told apart here from a lost
    // connection.
    if (n < 0 && (error == SocketError::would_block || socket_timed_out())) return true;
    return false;  // closed, reset or failed
}

// A bad frame also gives true, since it ends the wait just as a whole one does. Only more sends
// read() on to the socket.
bool FrameSocket::next(Frame& frame, Read& result) {
    switch (reader_.next(frame)) {
        case FrameReader::Got::frame: result = Read::frame; return true;
        case FrameReader::Got::bad: result = Read::bad; return true;
        case FrameReader::Got::more: return false;
    }
    return false;
}

// Frames already held are handed out before the socket is touched, so several that came together
// need no further receive. The clock is looked at after a quiet slice: with slices of 200 ms and
// an ms of 500, a silent peer gives timeout after the third, at about 600 ms. An ms of 0 still
// tries one receive.
FrameSocket::Read FrameSocket::read(Frame& frame, std::int32_t ms) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        Read result = Read::timeout;
        if (next(frame, result)) return result;
        bool got = false;
        if (!receive_some(got)) return Read::closed;
        if (!got && Clock::now() >= deadline) return Read::timeout;
    }
}

// One send may take only part of the bytes, so it goes on from where the last one ended. After a
// false, part of a frame may already be out, and the connection cannot be used for further frames.
bool FrameSocket::send_bytes(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        SocketError error = SocketError::none;
        const int n = socket_send(socket_, bytes.data() + sent, static_cast<int>(bytes.size() - sent), error);
        if (n <= 0) return false;  // a send that timed out: the peer stopped reading
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool FrameSocket::send(Type type, const Bytes& body) { return send_bytes(frame_bytes(type, body)); }

}  // namespace probelink::serve::wire
