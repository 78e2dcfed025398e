#include "support/library_test.h"

#include <cstring>

#include "entry/connection.h"
#include "entry/exchange.h"
#include "entry/link_state.h"
#include "packet/packet.h"
#include "platform/clock.h"
#include "probelink/probelink.h"
#include "reception/reply_ring.h"

namespace probelink::testing {

void reset_library() {
    if (link_open()) disconnect();
    FakeLink::instance().uninstall();
    link_state() = LinkState{};
    request_copy().fill(0);
    reply_ring().restart();
    set_time_scale_for_tests(100);
}

Bytes packet_of(std::initializer_list<std::uint8_t> head, std::size_t size) {
    Bytes p(head);
    if (p.size() < size) p.resize(size, 0);
    return p;
}

Bytes reply_frame(std::uint8_t code, std::size_t length, std::uint8_t seed) {
    Bytes r(length, 0);
    for (std::size_t i = 0; i < length; ++i) r[i] = static_cast<std::uint8_t>(seed + i);
    if (length > 0) r[0] = 0x55;
    if (length > 1) r[1] = code;
    if (length > 2) r[2] = 0;
    if (length > 3) r[3] = 0;
    if (length > 4) r[length - 1] = frame_checksum(r.data() + 1, static_cast<std::int32_t>(length - 2));
    return r;
}

std::function<void(FakeLink&, const Bytes&)> reply_with(std::size_t length) {
    return [length](FakeLink& link, const Bytes& sent) { link.deliver(reply_frame(sent[1], length)); };
}

void LibraryTest::SetUp() { fresh(); }

void LibraryTest::fresh() {
    reset_library();
    set_time_scale_for_tests(1);
}

void LibraryTest::TearDown() { reset_library(); }

std::int32_t LibraryTest::connect_fake(LinkKind kind, const char* text) {
    fake.install(kind);
    return connect_text(text);
}

std::int32_t LibraryTest::connect_text(const char* text) {
    Bytes packet = connect_packet(text);
    return do_command(packet.data(), nullptr);
}

Bytes connect_packet(const char* text) {
    const std::size_t n = std::strlen(text);
    Bytes p(std::max<std::size_t>(n + 2, 8), 0);
    std::memcpy(p.data() + 1, text, n);
    return p;
}

std::int32_t LibraryTest::command(Bytes& packet, Bytes& reply) { return do_command(packet.data(), reply.data()); }

}  // namespace probelink::testing
