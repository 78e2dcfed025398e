/*
 * Brings the library's process-wide state back to a known start around each test and builds the
 * packets and frames that tests exchange with it. SetUp makes a directory for the case and calls
 * fresh, which resets everything and then applies the test settings; TearDown resets again before
 * it removes the directory. Connects and commands go through do_command, with FakeLink or another
 * link beneath.
 */
#include "support/library_test.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "diagnostics/command_log.h"
#include "entry/connection.h"
#include "entry/exchange.h"
#include "packet/packet.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "probelink/probelink.h"
#include "reception/reply_ring.h"
#include "state/link_state.h"

namespace probelink::testing {

void reset_library() {
    // Comes first, while the link's own operations are still in place: uninstall and the fresh
    // LinkState below would otherwise pull them from under an open connection.
    if (link_open()) disconnect();
    std::uint8_t reply[8];
    log_control(3, reply);
    set_module_path_for_tests(nullptr);
    FakeLink::instance().uninstall();
    link_state() = LinkState{};
    request_copy().fill(0);
    reply_ring().restart();
    set_time_scale_for_tests(100);
}

Bytes packet_of(std::initializer_list<std::uint8_t> head, std::size_t size) {
    Bytes p(head);
    // Only ever grows the packet: a head longer than `size` is kept whole.
    if (p.size() < size) p.resize(size, 0);
    return p;
}

bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
    auto at = lines.begin();
    for (const std::string& w : wanted) {
        at = std::find(at, lines.end(), w);
        if (at == lines.end()) return false;
        // Steps past the match, so a line wanted twice must occur twice: connect, send, close
        // holds connect, close in order, but not send, send. An empty `wanted` gives true.
        ++at;
    }
    return true;
}

Bytes reply_frame(std::uint8_t code, std::size_t length, std::uint8_t seed) {
    Bytes r(length, 0);
    // Each byte gets seed plus its index, modulo 256, before the header overwrites the first four,
    // so filler begins at seed + 4.
    for (std::size_t i = 0; i < length; ++i) r[i] = static_cast<std::uint8_t>(seed + i);
    if (length > 0) r[0] = 0x55;
    if (length > 1) r[1] = code;
    if (length > 2) r[2] = 0;
    if (length > 3) r[3] = 0;
    // The sum leaves out the marker and the check byte itself: for length 6 it covers the 4 bytes
    // at index 1 to 4 and lands at index 5. Frames of 4 bytes or fewer carry no check byte.
    if (length > 4) r[length - 1] = frame_checksum(r.data() + 1, static_cast<std::int32_t>(length - 2));
    return r;
}

std::function<void(FakeLink&, const Bytes&)> reply_with(std::size_t length) {
    // Takes the code from the request's second byte, so each send must hold at least 2 bytes.
    return [length](FakeLink& link, const Bytes& sent) { link.deliver(reply_frame(sent[1], length)); };
}

void LibraryTest::SetUp() {
    static std::atomic<unsigned> serial{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    // The counter keeps names apart within the process even when two cases read the same clock
    // value.
    const std::filesystem::path d = std::filesystem::temp_directory_path() /
                                    ("probelink-test-" + std::to_string(stamp) + "-" + std::to_string(serial++));
    std::filesystem::create_directories(d);
    dir = d.string();
    fresh();
}

void LibraryTest::fresh() {
    reset_library();
    // Must follow reset_library, which sets the scale to 100 and clears the module path.
    set_time_scale_for_tests(1);
    set_module_path_for_tests(file_in_dir("probelink-module").c_str());
}

void LibraryTest::TearDown() {
    // Closes the log before its directory goes, since Windows does not normally delete a file that
    // is open.
    reset_library();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

std::string LibraryTest::file_in_dir(const char* name) const { return (std::filesystem::path(dir) / name).string(); }

std::string file_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

std::int32_t LibraryTest::connect_fake(LinkKind kind, const char* text) {
    // A link that is still open is closed first, so that its receive thread
    // has ended before the fake's operations are replaced under it.
    if (link_open()) disconnect();
    fake.install(kind);
    return connect_text(text);
}

std::int32_t LibraryTest::connect_text(const char* text) {
    Bytes packet = connect_packet(text);
    return do_command(packet.data(), nullptr);
}

Bytes connect_packet(const char* text) {
    const std::size_t n = std::strlen(text);
    // The two extra bytes are the leading 0 and the closing NUL, both from the zero fill: 4
    // characters give the minimum of 8 bytes, 10 give 12.
    Bytes p(std::max<std::size_t>(n + 2, 8), 0);
    std::memcpy(p.data() + 1, text, n);
    return p;
}

std::int32_t LibraryTest::command(Bytes& packet, Bytes& reply) { return do_command(packet.data(), reply.data()); }

}  // namespace probelink::testing
