// What probelink-serve and the remote driver library say to each other over
// TCP: frames of a 32-bit big-endian length (of what follows it), a type
// byte and the type's body. Both sides read frames through FrameReader, which
// takes bytes as they come and refuses a length it cannot hold, so a peer
// that sends garbage or half a frame is found out and never read past.
//
// A client makes two connections to take the probe. The control connection:
// the server's HELLO (a nonce), the client's AUTH (its nonce and its proof
// of the token), WELCOME (the server's proof) or REFUSED, then TAKE, answered
// by LEASE (with a ticket) or BUSY; keepalives both ways while it lasts;
// CLOSE, answered by CLOSED. The data connection: the same greeting, then
// ATTACH with the ticket; from then on each WRITE and each READ of the
// driver, answered by EXCHANGED (the write's result with the read's).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hmac_sha256.h"
#include "platform/socket.h"

namespace probelink::serve::wire {

using Bytes = std::vector<std::uint8_t>;
using Nonce = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t protocol_version = 1;
inline constexpr char magic[] = "PLRU";  // its first four bytes open every HELLO
inline constexpr std::size_t largest_read = 4096;
// The largest body a frame may have: the longest request the library sends
// (65,551 bytes) and then some. A longer length is a broken peer.
inline constexpr std::size_t largest_body = 65536 + 256;
inline constexpr std::size_t longest_text = 200;
// How long a data connection's receive looks without waiting before it
// blocks: natively an answer within that costs no wake-up of the waiting
// thread. Under Wine each look costs requests to the Wine server and a wait
// costs more of them, and a wake-up chain through it: the server's data
// thread, whose next request mostly comes within the time, looks; the remote
// library, whose answer takes a round trip through two Wine processes and
// never comes within it, blocks at once.
#ifdef _WIN32
inline constexpr std::int32_t server_data_awake_us = 200;
inline constexpr std::int32_t client_data_awake_us = 0;
#else
inline constexpr std::int32_t server_data_awake_us = 200;
inline constexpr std::int32_t client_data_awake_us = 200;
#endif

enum class Type : std::uint8_t {
    hello = 0x01,
    welcome = 0x02,
    lease = 0x03,
    busy = 0x04,
    exchanged = 0x05,
    written = 0x06,
    closed = 0x07,
    refused = 0x08,
    keepalive = 0x09,
    attached = 0x0A,
    auth = 0x11,
    take = 0x12,
    write = 0x13,
    read = 0x14,
    close = 0x15,
    attach = 0x16,
};
const char* type_name(Type type);

struct Frame {
    Type type = Type::keepalive;
    Bytes body;
};

// A frame's bytes: length, type, body.
Bytes frame_bytes(Type type, const Bytes& body = {});

class FrameReader {
public:
    enum class Got { frame, more, bad };
    // Takes `count` more bytes from the peer.
    void feed(const std::uint8_t* bytes, std::size_t count);
    // The next whole frame; more when it has not all come; bad (for good,
    // with the reason in problem()) when the length is 0 or too long.
    Got next(Frame& frame);
    // Bytes of a frame begun and not finished.
    bool partial() const { return held_.size() > used_; }
    const std::string& problem() const { return problem_; }

private:
    Bytes held_;
    std::size_t used_ = 0;
    std::string problem_;
};

// Bodies: written field by field, read field by field; a read past the end,
// or a text too long, leaves the reader not ok() and gives zeros.
class BodyWriter {
public:
    BodyWriter& u8(std::uint8_t v);
    BodyWriter& i32(std::int32_t v);
    BodyWriter& u32(std::uint32_t v);
    BodyWriter& i64(std::int64_t v);
    BodyWriter& raw(const std::uint8_t* bytes, std::size_t count);
    BodyWriter& text(const std::string& s);  // 16-bit length, then the bytes (cut at longest_text)
    const Bytes& bytes() const { return out_; }

private:
    Bytes out_;
};

class BodyReader {
public:
    explicit BodyReader(const Bytes& body) : body_(body) {}
    std::uint8_t u8();
    std::int32_t i32();
    std::uint32_t u32();
    std::int64_t i64();
    bool raw(std::uint8_t* into, std::size_t count);
    std::string text();
    // What is left, all of it.
    Bytes rest();
    bool ok() const { return ok_; }
    // Everything read, nothing left over.
    bool done() const { return ok_ && at_ == body_.size(); }

private:
    bool take(std::size_t count);
    const Bytes& body_;
    std::size_t at_ = 0;
    bool ok_ = true;
};

// The bodies of the messages, one struct each, built and read here alone so
// that both sides agree on every byte. encode() gives the body (a text cut
// at longest_text, as BodyWriter cuts it); decode() fills `out` and says
// true only for a body that holds exactly the fields: false (and `out` left
// as it was) for one too short or too long, a text longer than
// longest_text, or bytes left over.

// HELLO, the server's first frame on every connection.
struct Hello {
    std::array<std::uint8_t, 4> magic{
        {static_cast<std::uint8_t>(wire::magic[0]), static_cast<std::uint8_t>(wire::magic[1]),
         static_cast<std::uint8_t>(wire::magic[2]), static_cast<std::uint8_t>(wire::magic[3])}};
    std::uint8_t version = protocol_version;
    std::uint8_t auth = 0;  // nonzero: the AUTH must prove the token
    Nonce nonce{};
    Bytes encode() const;
    static bool decode(const Bytes& body, Hello& out);
};

// AUTH: the client's nonce, and its proof (zeros when no token is asked).
struct Auth {
    Nonce nonce{};
    Digest proof{};
    Bytes encode() const;
    static bool decode(const Bytes& body, Auth& out);
};

// WELCOME: the server's proof (zeros when no token is set).
struct Welcome {
    Digest proof{};
    Bytes encode() const;
    static bool decode(const Bytes& body, Welcome& out);
};

// TAKE: IsUsbConnected's variant, how long to wait for a lease that is
// held, and the client's name.
struct Take {
    std::int32_t variant = 0;
    std::uint32_t wait_ms = 0;
    std::string name;
    Bytes encode() const;
    static bool decode(const Bytes& body, Take& out);
};

// LEASE: IsUsbConnected's result on the server, the exports of its driver
// (1 Write_USB, 2 Read_USB, 4 Close_USB, 8 IsUsbConnected), the ticket
// for ATTACH, and why the probe is not there when the result is 0.
struct Lease {
    std::int32_t result = 0;
    std::uint8_t exports = 0;
    Nonce ticket{};
    std::string why;
    Bytes encode() const;
    static bool decode(const Bytes& body, Lease& out);
};

// BUSY: since when the probe is held (ms since the epoch), how many wait
// for it, and the holder (empty when none holds it, only waiters).
struct Busy {
    std::int64_t since_ms = 0;
    std::uint32_t waiting = 0;
    std::string address;
    std::string name;
    Bytes encode() const;
    static bool decode(const Bytes& body, Busy& out);
};

// ATTACH: the ticket of the lease that the data connection serves.
struct Attach {
    Nonce ticket{};
    Bytes encode() const;
    static bool decode(const Bytes& body, Attach& out);
};

// WRITE: its flags (1: answer with WRITTEN) and Write_USB's bytes, all the
// rest of the body.
struct Write {
    std::uint8_t flags = 0;
    Bytes bytes;
    Bytes encode() const;
    static bool decode(const Bytes& body, Write& out);
};

// READ: Read_USB's size, as the caller gave it.
struct Read {
    std::int32_t size = 0;
    Bytes encode() const;
    static bool decode(const Bytes& body, Read& out);
};

// EXCHANGED: the result of the write before the read (0 when none came),
// Read_USB's result and count, and the bytes read (at most largest_read).
struct Exchanged {
    std::int32_t write_result = 0;
    std::int32_t read_result = 0;
    std::int32_t count = 0;
    Bytes bytes;
    Bytes encode() const;
    static bool decode(const Bytes& body, Exchanged& out);
};

// WRITTEN and CLOSED: a driver call's result.
struct Result {
    std::int32_t result = 0;
    Bytes encode() const;
    static bool decode(const Bytes& body, Result& out);
};

// REFUSED: why.
struct Refused {
    std::string why;
    Bytes encode() const;
    static bool decode(const Bytes& body, Refused& out);
};

// Read_USB's copy of an EXCHANGED into the caller's buffer of `size`
// bytes: never more than `size` bytes (none for a size of 0 or less),
// whatever the count and the bytes say. Gives the count for the caller:
// the server's, cut to the bytes copied when it is positive.
std::int32_t copy_read(const Exchanged& exchanged, std::uint8_t* buffer, std::int32_t size);

// The proofs of the challenge: each side's is the HMAC-SHA256 of the token
// over its own label and both nonces, so that neither can be replayed for
// the other, nor across connections.
Digest client_proof(const std::string& token, const Nonce& server, const Nonce& client);
Digest server_proof(const std::string& token, const Nonce& server, const Nonce& client);
// Random bytes from the system's generator.
Nonce random_nonce();

// A connected socket that frames go through, blocking, with a time limit
// on each receive and send made once: reads wait in receives of `slice_ms`,
// so that a reader looks at the time (and at whether to stop) that often.
class FrameSocket {
public:
    explicit FrameSocket(SocketHandle s, std::int32_t slice_ms = 200, std::int32_t send_ms = 3000);
    ~FrameSocket();
    FrameSocket(const FrameSocket&) = delete;
    FrameSocket& operator=(const FrameSocket&) = delete;

    enum class Read { frame, timeout, closed, bad };
    // Waits at most `ms` (negative: one slice) for the next frame. closed: the
    // peer closed or reset, or the socket failed; bad: the frame reader
    // refused what came (its reason in problem()).
    Read read(Frame& frame, std::int32_t ms);
    // Each receive first looks without waiting for up to `us` before it
    // blocks: an answer that comes within microseconds then costs no
    // wake-up. For the data connection natively; 0 (the default) never.
    void stay_awake(std::int32_t us) { awake_us_ = us; }
    // The whole frame, or false (the peer stopped reading for the send's
    // time limit, or the connection failed); send_bytes sends frames made
    // already (several in one send).
    bool send(Type type, const Bytes& body = {});
    bool send_bytes(const Bytes& bytes);
    const std::string& problem() const { return reader_.problem(); }
    bool partial() const { return reader_.partial(); }
    SocketHandle socket() const { return socket_; }
    // Shuts both ways: a read in another thread ends at its next receive.
    void shutdown();

private:
    // One receive of what has come, at most one slice's wait: false when
    // the connection has ended (closed or failed).
    bool receive_some(bool& got);
    // The next frame already received, or false.
    bool next(Frame& frame, Read& result);
    SocketHandle socket_;
    FrameReader reader_;
    std::int32_t awake_us_ = 0;
    std::uint8_t buffer_[8192];
};

}  // namespace probelink::serve::wire
