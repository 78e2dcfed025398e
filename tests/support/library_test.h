// The fixture of every test that goes through the library's state: each case
// starts from the load-time state, with the fake link at hand and every fixed
// limit scaled to a hundredth.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/module.h"
#include "probelink/probelink.h"
#include "support/fake_link.h"

namespace probelink::testing {

// Back to the state of a freshly loaded library: a link still open is closed,
// the log is closed, the link units are the real ones again, the time scale is
// 100 % and the module path is the platform's.
void reset_library();

// A packet whose first bytes are `head`, zero-filled to `size` bytes.
Bytes packet_of(std::initializer_list<std::uint8_t> head, std::size_t size = 8);

// Whether `lines` holds `wanted` in this order, other lines between them.
bool in_order(const std::vector<std::string>& lines, const std::vector<std::string>& wanted);

// A connect packet: 0x00, the text and its NUL, at least 8 bytes.
Bytes connect_packet(const char* text);

// A reply frame of `length` bytes for `code`: marker, code, 0, result 0,
// filler that counts up from `seed`, check byte last.
Bytes reply_frame(std::uint8_t code, std::size_t length, std::uint8_t seed = 0);

// A responder that answers each request with a reply frame of `length` bytes.
std::function<void(FakeLink&, const Bytes&)> reply_with(std::size_t length);

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The state of a fresh case, for tables whose rows each need one.
    void fresh();

    // A directory of this case's own, which stands as the library's module
    // directory: the settings file and the log go there.
    std::string dir;
    std::string file_in_dir(const char* name) const;

    // Connects through do_command with `text` on the fake link of `kind`.
    std::int32_t connect_fake(LinkKind kind, const char* text);
    // Connects through do_command with `text`, on whatever link is in place.
    std::int32_t connect_text(const char* text);
    std::int32_t command(Bytes& packet, Bytes& reply);

    FakeLink& fake = FakeLink::instance();
};

using Millis = std::chrono::milliseconds;

// The whole content of a file, or "<missing>".
std::string file_text(const std::string& path);
void write_file(const std::string& path, const std::string& text);

inline std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace probelink::testing
