// The waits that the behaviour fixes, waited for real, once each.
#include <gtest/gtest.h>

#include "probelink/probelink.h"
#include "support/library_test.h"

namespace probelink::testing {
namespace {

class RealWait : public LibraryTest {
protected:
    // Replaces the base class's SetUp without calling it, so each test starts only from what
    // reset_library() leaves.
    void SetUp() override { reset_library(); }  // time at 100 %
};

// A wrong result is recorded but does not stop the function, so the caller still gets the elapsed
// time to check.
std::int64_t timed_command(LibraryTest&, Bytes packet, std::int32_t expected) {
    Bytes reply(1000, 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(do_command(packet.data(), reply.data()), expected);
    return elapsed_ms(start);
}

TEST_F(RealWait, TcpReadGivesUpAfterThreeSeconds) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    const std::int64_t ms = timed_command(*this, packet_of({0x55, 0x01}), PROBELINK_NO_REPLY);
    EXPECT_GE(ms, 3000);
    // Staying below 6000 also proves that the TCP link did not take the serial wait.
    EXPECT_LT(ms, 4500);
}

TEST_F(RealWait, SerialReadGivesUpAfterSixSeconds) {
    ASSERT_EQ(connect_fake(LinkKind::serial, "COM1,9600"), 0);
    const std::int64_t ms = timed_command(*this, packet_of({0x55, 0x01}), PROBELINK_NO_REPLY);
    EXPECT_GE(ms, 6000);
    EXPECT_LT(ms, 7500);
}

TEST_F(RealWait, TargetConnectGivesUpAfterSixtySeconds) {
    ASSERT_EQ(connect_fake(LinkKind::tcp, "xxprobe"), 0);
    // Same link kind as the three-second test, so the longer wait comes from the command bytes.
    const std::int64_t ms = timed_command(*this, packet_of({0x55, 0xD6}), PROBELINK_NO_REPLY);
    EXPECT_GE(ms, 60000);
    EXPECT_LT(ms, 63000 + 1500);  // the limit, then at most one more read
}

}  // namespace
}  // namespace probelink::testing
