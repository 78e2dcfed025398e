// The USB link through a real driver library (tests/usb_driver) that
// forwards to the virtual probe on loopback: mostly in this process with
// every limit at a tenth, and as the built library that a front-end loads.
#include "links/usb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "integration/usb_driver_files.h"
#include "packet/packet.h"
#include "platform/clock.h"
#include "platform/dynamic_library.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "reception/reply_ring.h"
#include "state/link_state.h"
#include "support/library_test.h"
#include "support/loaded_library.h"
#include "support/probe_peer.h"

namespace probelink::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Lines = std::vector<std::string>;

Bytes get_version() { return packet_of({0x55, 0x01, 0x00}); }
// "read_memory" of `count` bytes: 9 bytes out, count + 6 back.
Bytes read_memory(std::uint8_t count) { return packet_of({0x55, 0x32, 0, 0, 0x10, 0, 0, count}, 9); }

class Usb : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        set_time_scale_for_tests(10);
        ASSERT_TRUE(socket_layer_start());
        set_environment(usb_driver_variable, nullptr);
    }
    void TearDown() override {
        disconnect_now();
        set_environment(usb_driver_variable, nullptr);
        LibraryTest::TearDown();
    }

    // The folder that stands as the library's own, with its separator.
    std::string library_folder() const { return folder_of(file_in_dir("probelink-module")); }
    // The driver variant beside the library, as the library names it here.
    std::string install(const char* variant, const Lines& settings) {
        return install_driver(dir, usb_driver_file(), variant, settings);
    }
    std::int32_t disconnect_now() {
        Bytes packet = packet_of({0x01});
        return do_command(packet.data(), nullptr);
    }
    // A get_version and a read_memory of 0x40 bytes over the open link, each
    // reply whole.
    void expect_version_and_read() {
        Bytes version = get_version();
        ASSERT_EQ(command(version, reply), 0);
        EXPECT_EQ(reply[4], 2) << "the probe's version, 2.0.0";
        Bytes read = read_memory(0x40);
        ASSERT_EQ(command(read, reply), 0);
        EXPECT_EQ(reply[1], 0x32);
        EXPECT_EQ(reply[69], frame_checksum(reply.data() + 1, 68)) << "the check byte, last of 70";
    }

    Bytes reply = Bytes(8192, 0);
};

TEST_F(Usb, ConnectsAndExchanges) {
    ProbePeer peer;
    install("full", {probe_at(peer)});
    Bytes word(4, 0xEE);
    Bytes connect = connect_packet("USB");
    ASSERT_EQ(do_command(connect.data(), word.data()), 0);
    EXPECT_EQ(word, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(link_state().handle, no_handle) << "a USB link has no handle";

    expect_version_and_read();
    EXPECT_EQ(disconnect_now(), 0);
    EXPECT_EQ(driver_record(dir),
              (Lines{"IsUsbConnected 0", "Write_USB 3", "Read_USB 15", "Read_USB 15 gave 15", "Write_USB 9",
                     "Read_USB 70", "Read_USB 70 gave 70", "Close_USB", "unloaded"}));
}

// However the driver's read waits for the device (in one blocking receive,
// as a driver's that waits in the system until the device answers, or in a
// select before each receive; in receives of 10 ms is the default above),
// each reply comes as it came.
TEST_F(Usb, EveryWayTheDriversReadWaitsGivesEachReply) {
    for (const char* wait : {"read_wait=recv", "read_wait=select"}) {
        SCOPED_TRACE(wait);
        ProbePeer peer;
        clear_driver_record(dir);
        install("full", {probe_at(peer), wait});
        ASSERT_EQ(connect_text("USB"), 0);
        for (int i = 0; i < 3; ++i) expect_version_and_read();
        EXPECT_EQ(disconnect_now(), 0);
        EXPECT_TRUE(in_order(driver_record(dir), {"Write_USB 3", "Read_USB 15 gave 15", "Write_USB 9",
                                                  "Read_USB 70 gave 70", "Close_USB", "unloaded"}));
    }
}

TEST_F(Usb, TheConnectTextChoosesTheVariant) {
    ProbePeer peer;
    install("full", {probe_at(peer)});
    const std::pair<const char*, int> rows[] = {{"USB=QIRA", 1}, {"USB", 0}, {"USB =QIRA", 0}, {"USB=QIR", 0}};
    for (const auto& [text, variant] : rows) {
        clear_driver_record(dir);
        EXPECT_EQ(connect_text(text), 0) << text;
        disconnect_now();
        const Lines record = driver_record(dir);
        ASSERT_FALSE(record.empty()) << text;
        EXPECT_EQ(record[0], "IsUsbConnected " + std::to_string(variant)) << text;
    }
}

// A driver that does not report the probe, or cannot: the connect fails
// without a warning and the driver stays loaded until the next disconnect.
// Meanwhile a command's send waits out its 3000 ms; after the disconnect the
// events are gone and a send fails at once.
TEST_F(Usb, ADriverThatDoesNotReportTheProbe) {
    for (const char* variant : {"full", "no_is_connected"}) {
        const std::string driver = install(variant, {"connected=0"});
        {
            WarningWatch watch;
            EXPECT_EQ(connect_text("USB"), PROBELINK_FAILED) << variant;
            EXPECT_TRUE(watch.seen().empty()) << variant;
        }
        EXPECT_TRUE(library_is_loaded(driver)) << variant;
        Bytes version = get_version();
        auto start = Clock::now();
        EXPECT_EQ(command(version, reply), PROBELINK_FAILED) << variant;
        EXPECT_GE(Clock::now() - start, limit(Millis(3000))) << variant;
        EXPECT_EQ(version[3], 0x1B) << variant;

        EXPECT_EQ(disconnect_now(), 0);
        EXPECT_FALSE(library_is_loaded(driver)) << variant;
        set_time_scale_for_tests(100);
        Bytes after = get_version();
        start = Clock::now();
        EXPECT_EQ(command(after, reply), PROBELINK_FAILED) << variant;
        EXPECT_LT(elapsed_ms(start), 1000) << variant << ": the send waited without events";
        set_time_scale_for_tests(10);
    }
}

TEST_F(Usb, ADriverWithoutWriteUsb) {
    ProbePeer peer;
    install("no_write", {probe_at(peer)});
    ASSERT_EQ(connect_text("USB"), 0);
    Bytes version = get_version();
    const auto start = Clock::now();
    EXPECT_EQ(command(version, reply), PROBELINK_FAILED);
    EXPECT_GE(Clock::now() - start, limit(Millis(3000)));
    EXPECT_EQ(version[3], 0x1B);
    EXPECT_TRUE(reply_ring().ended()) << "the receive thread ended at the missing write";
    Bytes again = get_version();
    EXPECT_EQ(command(again, reply), PROBELINK_FAILED) << "nothing takes requests any more";
}

// The request is written, the thread ends at the missing read, and the reply
// read ends at once with -88 instead of waiting its 6 s.
TEST_F(Usb, ADriverWithoutReadUsb) {
    ProbePeer peer;
    install("no_read", {probe_at(peer)});
    ASSERT_EQ(connect_text("USB"), 0);
    set_time_scale_for_tests(100);
    Bytes version = get_version();
    const auto start = Clock::now();
    EXPECT_EQ(command(version, reply), PROBELINK_NO_REPLY);
    EXPECT_LT(elapsed_ms(start), 1000);
    EXPECT_NE(version[3], 0x1B) << "the send itself succeeded";
    EXPECT_TRUE(recorded(dir, "Write_USB 3"));
}

// A reply of 4107 bytes: the driver is asked for 4096, which arrive, and the
// read fails with -88 for want of the rest.
TEST_F(Usb, AReplyLongerThanTheReceiveBuffer) {
    ProbePeer peer;
    install("full", {probe_at(peer)});
    ASSERT_EQ(connect_text("USB"), 0);
    Bytes large = packet_of({0x55, 0x41, 0, 0, 0, 0, 0, 0, 0x10, 0x00}, 11);
    EXPECT_EQ(command(large, reply), PROBELINK_NO_REPLY);
    EXPECT_TRUE(recorded(dir, "Read_USB 4096 gave 4096"));
    EXPECT_EQ(reply[1], 0x41);
    EXPECT_EQ(reply[4095], static_cast<std::uint8_t>(4095 * 3 + 1)) << "the filler, up to the 4096th byte";
    EXPECT_EQ(reply[4096], 0) << "nothing beyond it";
}

// One driver read follows each request: a reply that the driver hands over
// in two reads never comes whole.
TEST_F(Usb, AReplySplitOverTwoReads) {
    ProbePeer peer({.split = {6}, .split_pause = Millis(300)});
    install("full", {probe_at(peer)});
    ASSERT_EQ(connect_text("USB"), 0);
    Bytes version = get_version();
    EXPECT_EQ(command(version, reply), PROBELINK_NO_REPLY);
    EXPECT_TRUE(recorded(dir, "Read_USB 15 gave 6"));
}

// The first request is written after its sender has given up; the second
// sender's wait does not end at that late write, and the second command gets
// its own reply, never the first one's.
TEST_F(Usb, ALateWriteDoesNotAnswerTheNextCommand) {
    set_time_scale_for_tests(20);  // a send waits 600 ms
    ProbePeer peer;
    install("full", {probe_at(peer), "write_delay_ms=900", "slow_writes=1"});
    ASSERT_EQ(connect_text("USB"), 0);
    Bytes first = read_memory(0x40);
    EXPECT_EQ(command(first, reply), PROBELINK_FAILED);
    EXPECT_EQ(first[3], 0x1B);

    std::fill(reply.begin(), reply.end(), 0);
    Bytes second = read_memory(0x10);
    ASSERT_EQ(command(second, reply), 0);
    EXPECT_EQ(reply[21], frame_checksum(reply.data() + 1, 20)) << "its own 22-byte reply";
    EXPECT_EQ(reply[22], 0) << "nothing of the first one's 70 bytes";
    EXPECT_TRUE(
        in_order(driver_record(dir), {"Write_USB 9", "Read_USB 70 gave 70", "Write_USB 9", "Read_USB 22 gave 22"}));
}

// At a disconnect the thread waiting for a request is woken and ends at once,
// without the stop's 500 ms; Close_USB is called, the driver unloaded, the
// events closed.
TEST_F(Usb, ADisconnectWhileTheThreadWaitsForARequest) {
    ProbePeer peer;
    const std::string driver = install("full", {probe_at(peer)});
    ASSERT_EQ(connect_text("USB"), 0);
    Bytes version = get_version();
    ASSERT_EQ(command(version, reply), 0);

    set_time_scale_for_tests(100);
    auto start = Clock::now();
    EXPECT_EQ(disconnect_now(), 0);
    EXPECT_LT(elapsed_ms(start), 400) << "the thread did not end by itself";
    EXPECT_TRUE(in_order(driver_record(dir), {"Close_USB", "unloaded"}));
    EXPECT_FALSE(library_is_loaded(driver));
    EXPECT_EQ(link_state().receive_thread_handle, nullptr);
    Bytes after = get_version();
    start = Clock::now();
    EXPECT_EQ(command(after, reply), PROBELINK_FAILED);
    EXPECT_LT(elapsed_ms(start), 1000) << "the events are gone";
}

// A read blocked in the driver: Close_USB ends it, the thread ends, the
// driver is unloaded; a new connection works as before.
TEST_F(Usb, ADisconnectWhileAReadBlocksInTheDriver) {
    ProbePeer peer;
    const std::string driver = install("full", {probe_at(peer), "read=block"});
    ASSERT_EQ(connect_text("USB"), 0);
    Bytes version = get_version();
    EXPECT_EQ(command(version, reply), PROBELINK_NO_REPLY);

    set_time_scale_for_tests(100);
    const auto start = Clock::now();
    EXPECT_EQ(disconnect_now(), 0);
    EXPECT_LT(elapsed_ms(start), 400);
    EXPECT_TRUE(in_order(driver_record(dir), {"Read_USB 15", "Close_USB", "Read_USB ended by Close_USB", "unloaded"}));
    EXPECT_FALSE(library_is_loaded(driver));

    set_time_scale_for_tests(10);
    install("full", {probe_at(peer)});
    ASSERT_EQ(connect_text("USB"), 0);
    Bytes again = get_version();
    EXPECT_EQ(command(again, reply), 0);
}

// Where the driver is looked for: the path in PROBELINK_USB_DRIVER alone when
// it is set, otherwise beside the library and then the system's places. A
// driver that cannot be loaded shows the warning once per connect.
TEST_F(Usb, WhereTheDriverIsLookedFor) {
    ProbePeer peer;
    const std::string beside = library_folder() + usb_driver_file();

    // Nowhere: every place says why.
    {
        WarningWatch watch;
        EXPECT_EQ(connect_text("USB"), PROBELINK_FAILED);
        EXPECT_EQ(connect_text("USB=QIRA"), PROBELINK_FAILED);
        EXPECT_EQ(watch.seen(), (Lines{expected_warning(), expected_warning()}));
    }
    UsbDriverSearch search = search_usb_driver(library_folder());
    EXPECT_EQ(search.library, nullptr);
    ASSERT_GE(search.looks.size(), 2u);
    EXPECT_EQ(search.looks[0].place, "the probelink library's folder");
    EXPECT_EQ(search.looks[0].path, beside);
    EXPECT_EQ(search.looks[0].failure, "not there");
    const std::vector<LibraryPlace> system = system_library_places(usb_driver_file());
    ASSERT_EQ(search.looks.size(), 1 + system.size());
    for (std::size_t i = 0; i < system.size(); ++i) {
        EXPECT_EQ(search.looks[1 + i].place, system[i].what);
        EXPECT_FALSE(search.looks[1 + i].failure.empty()) << system[i].what;
    }

    // A file there that is no library: the loader's own words.
    write_file(beside, "not a library");
    search = search_usb_driver(library_folder());
    EXPECT_EQ(search.library, nullptr);
    EXPECT_NE(search.looks[0].failure, "not there");
    EXPECT_FALSE(search.looks[0].failure.empty());

    // The variable wins over the driver beside the library.
    const std::string elsewhere = file_in_dir("elsewhere");
    install("full", {probe_at(peer)});
    const std::string named = install_driver(elsewhere, usb_driver_file(), "full", {probe_at(peer)});
    set_environment(usb_driver_variable, named.c_str());
    EXPECT_EQ(connect_text("USB"), 0);
    disconnect_now();
    EXPECT_TRUE(recorded(elsewhere, "IsUsbConnected 0"));
    EXPECT_TRUE(driver_record(dir).empty()) << "the driver beside the library was loaded";

    // A name that is not a full path is refused; nothing else is tried.
    const std::string relative = "elsewhere/" + usb_driver_file();
    set_environment(usb_driver_variable, relative.c_str());
    {
        WarningWatch watch;
        EXPECT_EQ(connect_text("USB"), PROBELINK_FAILED);
        EXPECT_EQ(watch.seen(), Lines{expected_warning()});
    }
    search = search_usb_driver(library_folder());
    ASSERT_EQ(search.looks.size(), 1u);
    EXPECT_EQ(search.looks[0].path, relative);
    EXPECT_EQ(search.looks[0].failure, "not a full path");
}

// On Windows the major version decides the file: "usbbrix_9.dll" above 5,
// "usbbrix.dll" otherwise. CTest runs this in a prefix that says XP and in
// one that says 7, and names the one it expects.
TEST_F(Usb, TheWindowsVersionChoosesTheFile) {
    const std::optional<int> major = windows_major_version();
    if (!major) {
        EXPECT_EQ(usb_driver_file(), "libusbbrix.so");
        GTEST_SKIP() << "not Windows";
    }
    if (const char* expected = std::getenv("USB_TEST_WINDOWS_MAJOR")) {
        ASSERT_EQ(*major > 5, std::atoi(expected) > 5) << "the prefix says Windows " << *major;
    }
    const std::string right = *major > 5 ? "usbbrix_9.dll" : "usbbrix.dll";
    const std::string wrong = *major > 5 ? "usbbrix.dll" : "usbbrix_9.dll";
    EXPECT_EQ(usb_driver_file(), right);

    ProbePeer peer;
    const std::string other = install_driver(dir, wrong, "full", {probe_at(peer)});
    {
        WarningWatch watch;
        EXPECT_EQ(connect_text("USB"), PROBELINK_FAILED) << "only " << wrong << " is there";
        EXPECT_EQ(watch.seen(), Lines{expected_warning()});
    }
    disconnect_now();
    fs::remove(other);
    install_driver(dir, right, "full", {probe_at(peer)});
    ASSERT_EQ(connect_text("USB"), 0) << "only " << right << " is there";
    Bytes version = get_version();
    EXPECT_EQ(command(version, reply), 0);
}

// The built library never loads a driver planted in the current directory
// (nor, on Windows, along PATH); the same file beside it, it does.
TEST_F(Usb, APlantedDriverIsNotLoaded) {
    ProbePeer peer;
    LoadedLibrary lib(file_in_dir("library"));
    ASSERT_TRUE(lib.loaded());
    const std::string planted = file_in_dir("planted");
    install_driver(planted, usb_driver_file(), "full", {probe_at(peer)});

    struct Restore {
        fs::path cwd = fs::current_path();
        std::optional<std::string> path = environment_variable("PATH");
        ~Restore() {
            fs::current_path(cwd);
            set_environment("PATH", path ? path->c_str() : nullptr);
        }
    } restore;
    fs::current_path(planted);
    if (windows_major_version()) set_environment("PATH", (planted + ";" + restore.path.value_or("")).c_str());
    {
        WarningWatch watch;
        EXPECT_EQ(lib.connect("USB"), PROBELINK_FAILED);
        EXPECT_EQ(watch.seen(), Lines{expected_warning()});
    }
    EXPECT_TRUE(driver_record(planted).empty()) << "the planted driver was loaded";
    lib.disconnect();

    install_driver(lib.dir(), usb_driver_file(), "full", {probe_at(peer)});
    ASSERT_EQ(lib.connect("USB"), 0);
    Bytes version = get_version();
    EXPECT_EQ(lib.call(version, reply), 0);
    EXPECT_EQ(lib.disconnect(), 0);
    EXPECT_TRUE(recorded(lib.dir(), "IsUsbConnected 0"));
    EXPECT_TRUE(driver_record(planted).empty());
}

// The command-line front-end over USB, with the driver beside the library it
// loads: the version; the tag; and after a failed connect, where it looked.
TEST_F(Usb, TheFrontEndConnectsOverUsb) {
    ProbePeer peer;
    const bool windows = windows_major_version().has_value();
    const std::string library_name = windows ? "probelink.dll" : "libprobelink.so";
    const std::string folder = file_in_dir("front-end");
    fs::create_directories(folder);
    const std::string library = (fs::path(folder) / library_name).string();
    fs::copy_file(fs::path(program_dir()) / library_name, library);
    const std::string driver = install_driver(folder, usb_driver_file(), "full", {probe_at(peer)});

    std::string out;
    EXPECT_EQ(run_program("probelink", {"--library", library, "--connect", "USB", "55 01 00"}, out), 0) << out;
    EXPECT_NE(out.find("version 2.0.0"), std::string::npos) << out;
    EXPECT_EQ(run_program("probelink", {"--library", library, "--connect", "USB=QIRA", "55 01 00"}, out), 0) << out;
    EXPECT_TRUE(recorded(folder, "IsUsbConnected 1"));

    // A driver that does not see the probe: the search shows where it was
    // found. (A driver that cannot be loaded would show a message box on
    // Windows, in a process that nobody is there to close it in.)
    install_driver(folder, usb_driver_file(), "full", {"connected=0"});
    EXPECT_EQ(run_program("probelink", {"--library", library, "--connect", "USB", "55 01 00"}, out), 1) << out;
    EXPECT_NE(out.find("1. the probelink library's folder: " + driver + ": loaded"), std::string::npos) << out;
    if (windows) return;

    fs::remove(driver);
    EXPECT_EQ(run_program("probelink", {"--library", library, "--connect", "USB"}, out), 1) << out;
    EXPECT_NE(out.find("Can not load usb driver\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1. the probelink library's folder: " + driver + ": not there\n"), std::string::npos) << out;
    EXPECT_NE(out.find("2. the system's library search: libusbbrix.so: "), std::string::npos) << out;
}

// A front-end that quits without a disconnect, whatever the link is doing:
// its process ends at once (a child process each, which loads the built
// library and returns from main), and nothing the library keeps for its
// threads is destroyed under one that waits on it.
TEST_F(Usb, AFrontEndThatQuitsWithALinkOpenEndsAtOnce) {
    for (const char* mode : {"tcp-idle", "tcp-awaiting", "tcp-ring-full", "usb-idle", "usb-reading"}) {
        std::string out;
        const auto start = Clock::now();
        EXPECT_EQ(run_program("exit_child", {mode}, out), 0) << mode << ": " << out;
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count(), 10000) << mode;
        EXPECT_NE(out.find("leaving with the link open"), std::string::npos) << mode << ": " << out;
    }
}

}  // namespace
}  // namespace probelink::testing
