// The USB link's two fixed waits, waited for real, once each: a send's
// 3000 ms, and the 500 ms that a disconnect gives a receive thread still
// inside the driver.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "integration/usb_driver_files.h"
#include "links/link.h"
#include "links/usb.h"
#include "platform/clock.h"
#include "platform/socket.h"
#include "support/library_test.h"
#include "support/probe_peer.h"

namespace probelink::testing {
namespace {

using Clock = std::chrono::steady_clock;

class UsbRealWait : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        set_time_scale_for_tests(100);
        ASSERT_TRUE(socket_layer_start());
        set_environment(usb_driver_variable, nullptr);
    }
    void TearDown() override {
        disconnect_now();
        LibraryTest::TearDown();
    }
    std::string install(const char* variant, const std::vector<std::string>& settings) {
        return install_driver(dir, usb_driver_file(), variant, settings);
    }
    std::int32_t disconnect_now() {
        Bytes packet = packet_of({0x01});
        return do_command(packet.data(), nullptr);
    }
    Bytes reply = Bytes(1024, 0);
};

TEST_F(UsbRealWait, ASendWithoutWriteUsbGivesUpAfterThreeSeconds) {
    ProbePeer peer;
    install("no_write", {probe_at(peer)});
    ASSERT_EQ(connect_text("USB"), 0);
    Bytes version = packet_of({0x55, 0x01, 0x00});
    const auto start = Clock::now();
    EXPECT_EQ(command(version, reply), PROBELINK_FAILED);
    const std::int64_t ms = elapsed_ms(start);
    RecordProperty("send_ms", static_cast<int>(ms));
    EXPECT_GE(ms, 3000);
    EXPECT_LT(ms, 3800);
}

// A read that Close_USB does not end: the disconnect gives the thread 500 ms
// and then leaves it, and the driver with it, loaded for good. Nothing breaks:
// the next connection works beside the thread, and after the thread comes back.
TEST_F(UsbRealWait, AThreadLeftInTheDriverKeepsItLoaded) {
    ProbePeer peer;
    const std::string driver = install("full", {probe_at(peer), "read=hang", "hang_ms=2000", "hang_reads=1"});
    ASSERT_EQ(connect_text("USB"), 0);
    Bytes version = packet_of({0x55, 0x01, 0x00});
    ASSERT_EQ(link_send(LinkKind::usb, version.data(), 3, 15), 0) << "written: the read that follows hangs";
    const auto hang_start = Clock::now();
    for (int i = 0; i < 100 && !recorded(dir, "Read_USB 15"); ++i) std::this_thread::sleep_for(Millis(10));

    auto start = Clock::now();
    EXPECT_EQ(disconnect_now(), 0);
    const std::int64_t ms = elapsed_ms(start);
    RecordProperty("disconnect_ms", static_cast<int>(ms));
    EXPECT_GE(ms, 480);
    EXPECT_LT(ms, 1300);
    EXPECT_TRUE(recorded(dir, "Close_USB"));
    EXPECT_FALSE(recorded(dir, "unloaded"));
    EXPECT_TRUE(library_is_loaded(driver)) << "the thread inside it still needs its code";

    ASSERT_EQ(connect_text("USB"), 0);
    Bytes again = packet_of({0x55, 0x01, 0x00});
    EXPECT_EQ(command(again, reply), 0) << "the next connection, beside the thread left running";
    EXPECT_FALSE(recorded(dir, "Read_USB hang over")) << "the hang was over too soon to show anything";

    while (!recorded(dir, "Read_USB hang over") && Clock::now() - hang_start < Millis(5000))
        std::this_thread::sleep_for(Millis(20));
    std::this_thread::sleep_for(Millis(50));
    Bytes third = packet_of({0x55, 0x01, 0x00});
    EXPECT_EQ(command(third, reply), 0) << "after the thread left running came back";
    EXPECT_EQ(disconnect_now(), 0);
    EXPECT_TRUE(library_is_loaded(driver)) << "its reference is kept for good";
}

}  // namespace
}  // namespace probelink::testing
