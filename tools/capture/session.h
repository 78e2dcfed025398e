// A recorded conversation as the probe saw it: requests framed with the
// library's own length rules (those that depend on the probe's version
// follow the conversation's "get_version" reply), each with the bytes the
// probe sent after it, with their times.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pcapng.h"
#include "tcp_stream.h"

namespace probelink::capture {

// Frames requests at the front of a byte stream from the front-end: a
// disconnect byte 0x01, on a serial line its connect byte 0x1B and its
// service line, and probe packets with their send lengths (a packet whose
// header the rules refuse is taken whole, as far as it has come).
class RequestFramer {
public:
    // `usb`: the lengths of a USB link (download's 3 extra bytes whatever
    // the version).
    explicit RequestFramer(bool serial = false, bool usb = false) : serial_(serial), usb_(usb) {}
    // The length of the request at the front of `input`, or 0 when it has not
    // all come yet.
    std::size_t next(const Bytes& input) const;
    // After the reply to `request`: a "get_version" reply sets the version
    // that the following lengths use.
    void replied(const Bytes& request, const Bytes& reply);
    std::uint32_t version() const { return version_; }

private:
    bool serial_;
    bool usb_;
    std::uint32_t version_ = 0;  // none until a get_version reply
};

// The name of the request's command, as the command table has it ("get_version",
// "disconnect byte", "command 0x99").
std::string request_name(const Bytes& request);

struct Chunk {
    std::uint64_t time_ns = 0;
    Bytes bytes;
};

struct Exchange {
    Bytes request;
    std::uint64_t request_ns = 0;  // when its last byte was recorded
    std::vector<Chunk> reply;      // what the probe sent until the next request
    Bytes reply_bytes() const;
};

struct Session {
    std::string client, server;
    bool serial = false;          // framed as a serial line's requests
    bool usb = false;             // framed with a USB link's lengths
    std::vector<Chunk> greeting;  // probe bytes before any request
    std::vector<Exchange> exchanges;
    // How the probe ended the conversation, if it did so before the front-end.
    enum class End { by_front_end, probe_closed, probe_reset, open } end = End::open;
    // Bytes from the front-end after the last whole request.
    Bytes unframed_tail;
};

// The session of one conversation. A request that the rules say goes on
// past the point where the probe's answer begins ends there.
Session session_of(const StreamConversation& conversation, bool serial = false, bool usb = false);

std::string hex_text(const Bytes& bytes, std::size_t limit = 64);

}  // namespace probelink::capture
