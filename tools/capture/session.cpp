/*
 * Turns a recorded conversation into exchanges, and names or prints requests for reports.
 * session_of walks the events in order, gathers front-end bytes until RequestFramer::next finds a
 * whole request, and adds probe bytes to the latest exchange. Completed replies go back through
 * RequestFramer::replied, because the probe's version can change the lengths of later requests.
 */
#include "session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "packet/command_table.h"
#include "packet/packet.h"

namespace probelink::capture {
namespace {

constexpr std::uint8_t close_byte = 0x01;
constexpr std::uint8_t escape_byte = 0x1B;
constexpr char service_line[] = "/home/drovant\n";
// sizeof counts the terminating zero, which is not part of the line.
constexpr std::size_t service_line_length = sizeof service_line - 1;
constexpr std::int32_t default_send = 2048;  // what the library sends of a packet without a rule

}  // namespace

// Only measures: the caller removes the bytes and calls again until it gets 0.
std::size_t RequestFramer::next(const Bytes& input) const {
    if (input.empty()) return 0;
    if (input[0] == close_byte) return 1;
    if (serial_ && input[0] == escape_byte) return 1;
    if (serial_ && input[0] == static_cast<std::uint8_t>(service_line[0])) {
        // Compares as much as has come. A matching beginning waits for the rest, and a mismatch
        // falls through to the default length.
        const std::size_t have = std::min(input.size(), service_line_length);
        if (std::equal(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(have), service_line)) {
            return have == service_line_length ? service_line_length : 0;
        }
    }
    // Also holds for bytes that start with nothing known: 100 of them give 0 here, until 2048 have
    // come or session_of ends the request at the probe's answer.
    std::int32_t send = default_send;
    if (is_frame_marker(input[0])) {
        // The rules read the header bytes they need, zero where they have not
        // come yet; a length within what has come was worked out from real bytes.
        // Only the bytes that an earlier call left are cleared again, so that
        // framing many small pieces costs what they hold, not 64 KiB each.
        static thread_local Bytes head(static_cast<std::size_t>(max_send_length) + 16, 0);
        static thread_local std::size_t used = 0;
        const std::size_t n = std::min(input.size(), head.size());
        std::copy_n(input.begin(), n, head.begin());
        // After a call with 100 bytes, one with 30 clears positions 30 to 99, so no rule reads
        // what an earlier packet left.
        if (used > n)
            std::fill(head.begin() + static_cast<std::ptrdiff_t>(n), head.begin() + static_cast<std::ptrdiff_t>(used),
                      0);
        used = n;
        // The major version is the lowest byte, which replied() takes from byte 4 of the reply; it
        // is 0 until then.
        const std::int8_t major = static_cast<std::int8_t>(version_ & 0xFF);
        std::int32_t reply = 0;
        // Never 0, as empty input returned above, so callers that loop still move forward.
        if (compute_lengths(head.data(), {major, usb_}, send, reply) == LengthResult::refused) return input.size();
    }
    return input.size() >= static_cast<std::size_t>(send) ? static_cast<std::size_t>(send) : 0;
}

void RequestFramer::replied(const Bytes& request, const Bytes& reply) {
    if (request.size() >= 2 && is_frame_marker(request[0]) && request[1] == command::get_version && reply.size() >= 8 &&
        reply[1] == command::get_version) {
        // Little-endian from bytes 4 to 7: 0C 01 00 00 gives 0x0000010C, whose major version is
        // 12. Shorter replies and other commands leave the version alone.
        version_ = std::uint32_t{reply[4]} | std::uint32_t{reply[5]} << 8 | std::uint32_t{reply[6]} << 16 |
                   std::uint32_t{reply[7]} << 24;
    }
}

std::string request_name(const Bytes& request) {
    if (request.empty()) return "nothing";
    if (request.size() == 1 && request[0] == close_byte) return "disconnect byte";
    if (request.size() == 1 && request[0] == escape_byte) return "connect byte";
    if (request.size() == service_line_length && std::memcmp(request.data(), service_line, service_line_length) == 0) {
        return "service line";
    }
    char code[24];
    // A frame marker on its own lands here too, since it has no command byte to look up.
    if (request.size() < 2 || !is_frame_marker(request[0])) {
        std::snprintf(code, sizeof code, "bytes %02X...", request[0]);
        return code;
    }
    const CommandInfo* row = find_command(request[1]);
    if (row != nullptr && row->name != nullptr) return row->name;
    std::snprintf(code, sizeof code, "command 0x%02X", request[1]);
    return code;
}

// Joins the pieces, because a reply that replied() must read as a whole may have been recorded in
// several.
Bytes Exchange::reply_bytes() const {
    Bytes all;
    for (const Chunk& c : reply) all.insert(all.end(), c.bytes.begin(), c.bytes.end());
    return all;
}

Session session_of(const StreamConversation& conversation, bool serial, bool usb) {
    Session s;
    s.serial = serial;
    s.usb = usb;
    s.client = conversation.client;
    s.server = conversation.server;
    RequestFramer framer(serial, usb);
    Bytes pending;
    std::uint64_t pending_ns = 0;
    bool replied_since = false;  // the probe has sent something since the last request
    auto settle = [&] {
        if (!s.exchanges.empty()) framer.replied(s.exchanges.back().request, s.exchanges.back().reply_bytes());
    };
    auto take_requests = [&](std::uint64_t time_ns) {
        for (std::size_t n; (n = framer.next(pending)) > 0;) {
            Exchange e;
            e.request.assign(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            e.request_ns = time_ns;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
            s.exchanges.push_back(std::move(e));
        }
    };
    for (const StreamEvent& event : conversation.events) {
        if (event.kind == StreamEvent::Kind::data && event.from_client) {
            // The last reply is complete only when the front-end sends again. It must reach the
            // framer before the new bytes are measured, or they would be cut with the old
            // version's lengths.
            if (replied_since) settle();
            replied_since = false;
            pending.insert(pending.end(), event.bytes.begin(), event.bytes.end());
            pending_ns = event.time_ns;
            take_requests(pending_ns);
        } else if (event.kind == StreamEvent::Kind::data) {
            // The request ends where the answer begins, whatever length the rules gave. Without
            // this the answer would be added to the exchange before it.
            if (!pending.empty()) {  // the probe answers bytes the rules call unfinished
                Exchange e;
                e.request = std::move(pending);
                e.request_ns = pending_ns;
                // A moved-from vector has no promised content, so it is emptied before it is used
                // again.
                pending.clear();
                s.exchanges.push_back(std::move(e));
            }
            replied_since = true;
            // When several requests came together, all that the probe then sends goes to the last
            // of them.
            std::vector<Chunk>& to = s.exchanges.empty() ? s.greeting : s.exchanges.back().reply;
            to.push_back({event.time_ns, event.bytes});
        } else if ((event.kind == StreamEvent::Kind::fin || event.kind == StreamEvent::Kind::reset) &&
                   s.end == Session::End::open) {
            s.end = event.from_client                      ? Session::End::by_front_end
                    : event.kind == StreamEvent::Kind::fin ? Session::End::probe_closed
                                                           : Session::End::probe_reset;
        }
    }
    s.unframed_tail = std::move(pending);
    return s;
}

std::string hex_text(const Bytes& bytes, std::size_t limit) {
    std::string s;
    char cell[4];
    for (std::size_t i = 0; i < bytes.size() && i < limit; ++i) {
        std::snprintf(cell, sizeof cell, "%02X ", bytes[i]);
        s += cell;
    }
    // With a limit of 2, the bytes 01 02 03 become "01 02 ... (3 bytes)".
    if (bytes.size() > limit) s += "... (" + std::to_string(bytes.size()) + " bytes)";
    if (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

}  // namespace probelink::capture
