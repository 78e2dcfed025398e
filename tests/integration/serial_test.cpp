// The serial link on real devices. Natively a pseudo-terminal pair stands for
// the cable: the library opens its near end as COMn through PROBELINK_COMn,
// and the far end is the virtual probe's or the test's own. Natively the
// cases run through the core of this program with its waits scaled, except
// the real-wait one, which loads the built library. Under Wine every case
// loads the DLL, whose COMn is a port of the test prefix that
// tests/wine/com_pair.sh has joined to another (the probe's) through socat.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.h"
#include "state/link_state.h"
#include "support/library_test.h"
#include "support/loaded_library.h"
#include "support/probe_line.h"
#include "virtual_probe.h"

#ifndef _WIN32
#include <stdlib.h>

#include "platform/posix/serial_termios.h"
#endif

namespace probelink::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration_cast<Millis>(to - from).count();
}

template <typename F>
bool wait_until(F done, Millis limit) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(Millis(10));
    }
    return true;
}

std::string connect_text_for(int port, const char* rest = ",115200") { return "COM" + std::to_string(port) + rest; }

// What the virtual probe reports, with the time each line came.
class Reports {
public:
    struct Line {
        Clock::time_point at;
        std::string text;
    };
    std::function<void(const std::string&)> recorder() {
        return [this](const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back({Clock::now(), text});
        };
    }
    std::vector<Line> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The index of the first line that holds `part`, or -1.
    int find(const std::string& part) {
        const std::vector<Line> all = lines();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].text.find(part) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }

private:
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// Serves `probe` on a line that the library reaches as COM<port>, and gives
// that port number (0 when there is no line): natively a new pseudo-terminal
// named through PROBELINK_COM<port>; under Wine the probe's port of the pair.
int serve_serial(sim::VirtualProbe& probe, int port = 5) {
    std::string error;
#ifdef _WIN32
    (void)port;
    const int peer = number_from_environment("PROBELINK_TEST_PEER_COM");
    if (peer == 0 || !probe.open_serial("\\\\.\\COM" + std::to_string(peer), error)) {
        ADD_FAILURE() << "no probe port (run under tests/wine/com_pair.sh): " << error;
        return 0;
    }
    return number_from_environment("PROBELINK_TEST_COM");
#else
    if (!probe.open_serial("", error)) {
        ADD_FAILURE() << error;
        return 0;
    }
    setenv(("PROBELINK_COM" + std::to_string(port)).c_str(), probe.serial_name().c_str(), 1);
    return port;
#endif
}

class Serial : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
#ifdef _WIN32
        use_the_built_library();
#endif
    }
    void TearDown() override {
        disconnect();
        dll.reset();
        LibraryTest::TearDown();
    }

    void use_the_built_library() {
        dll = std::make_unique<LoadedLibrary>();
        ASSERT_TRUE(dll->loaded());
    }

    // Through the built library with its real waits, or natively through
    // the core: the settle at `settle_scale` percent, what follows at
    // `exchange_scale`.
    std::int32_t connect(const std::string& text, std::uint8_t* reply = nullptr) {
        if (dll) return dll->connect(text, reply);
        set_time_scale_for_tests(settle_scale);
        Bytes packet = connect_packet(text.c_str());
        const std::int32_t r = do_command(packet.data(), reply);
        set_time_scale_for_tests(exchange_scale);
        return r;
    }
    std::int32_t call(Bytes& packet, Bytes& reply) { return dll ? dll->call(packet, reply) : command(packet, reply); }
    std::int32_t disconnect() {
        Bytes packet = packet_of({0x01});
        return dll ? dll->call(packet.data(), nullptr) : do_command(packet.data(), nullptr);
    }
    std::string log_file() const { return dll ? dll->file("pp.log") : file_in_dir("pp.log"); }
    void log(std::uint8_t sub_command) {
        Bytes packet = packet_of({0x55, 0xF1, sub_command});
        Bytes answer(8, 0);
        ASSERT_EQ(call(packet, answer), 0);
    }
    bool receive_thread_ended() const { return dll || link_state().receive_thread_handle == nullptr; }

    int settle_scale = 1;
    int exchange_scale = 10;
    std::unique_ptr<LoadedLibrary> dll;
    Bytes reply = Bytes(2048, 0);
};

class SerialRealWait : public Serial {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        use_the_built_library();
    }
};

const Bytes get_version = packet_of({0x55, 0x01, 0x00});

// The escape byte goes first, the connect returns 2000 ms after it, an
// exchange works, and the disconnect's close byte ends the receive thread at
// once rather than after the 5000 ms it may take.
TEST_F(SerialRealWait, TheConnectSettlesTwoSecondsAfterTheEscapeByte) {
    Reports seen;
    sim::VirtualProbe probe({.report = seen.recorder()});
    const int port = serve_serial(probe);
    ASSERT_GT(port, 0);

    const auto start = Clock::now();
    ASSERT_EQ(connect(connect_text_for(port)), 0);
    const auto connected = Clock::now();
    const std::vector<Reports::Line> lines = seen.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "serial connect byte 0x1B");
    const std::int64_t connect_ms = ms_between(start, connected);
    const std::int64_t after_escape_ms = ms_between(lines[0].at, connected);
    EXPECT_GE(connect_ms, 2000);
    EXPECT_LT(connect_ms, 2600);
    EXPECT_GE(after_escape_ms, 1950) << "the probe notes the byte a little after it was written";
    std::printf("connect %lld ms, %lld ms after the probe saw the escape byte\n", static_cast<long long>(connect_ms),
                static_cast<long long>(after_escape_ms));

    Bytes version = get_version;
    ASSERT_EQ(call(version, reply), 0);
    EXPECT_EQ(reply[1], 0x01);
    EXPECT_EQ(reply[4], 2) << "version 2.0.0";

    const auto before = Clock::now();
    EXPECT_EQ(disconnect(), 0);
    const std::int64_t disconnect_ms = ms_between(before, Clock::now());
    EXPECT_LT(disconnect_ms, 1000);
    std::printf("disconnect %lld ms\n", static_cast<long long>(disconnect_ms));
    EXPECT_TRUE(wait_until([&] { return probe.close_bytes() == 1; }, Millis(2000)));
}

// A port number of two digits, through the COM name's run of digits.
TEST_F(Serial, ATwoDigitPortNumber) {
    sim::VirtualProbe probe;
    const int port = serve_serial(probe, 12);
    ASSERT_GE(port, 10);
    ASSERT_EQ(connect(connect_text_for(port)), 0);
    Bytes version = get_version;
    EXPECT_EQ(call(version, reply), 0);
    EXPECT_EQ(reply[4], 2);
    EXPECT_EQ(disconnect(), 0);
    EXPECT_TRUE(receive_thread_ended());
    EXPECT_TRUE(wait_until([&] { return probe.close_bytes() == 1; }, Millis(2000)));
}

// Ports that no system has, a device that is not there, a file that is no
// device: -1 at once, with no settle, and the commands after it find no port.
TEST_F(Serial, AMissingPortFailsAtOnce) {
    settle_scale = 100;
#ifndef _WIN32
    setenv("PROBELINK_COM99", "/nonexistent/probelink-port", 1);
    write_file(file_in_dir("not-a-device"), "");
    setenv("PROBELINK_COM98", file_in_dir("not-a-device").c_str(), 1);
#endif
    for (const char* text : {"COM99,9600", "COM98,9600", "COM0,9600", "COM", "COM-,9600", "COM99999999999,9600"}) {
        Bytes word(4, 0xEE);
        const auto start = Clock::now();
        EXPECT_EQ(connect(text, word.data()), PROBELINK_FAILED) << text;
        EXPECT_LT(ms_between(start, Clock::now()), 500) << text;
        EXPECT_EQ(word, (Bytes{0xFF, 0xFF, 0xFF, 0xFF})) << text;
        Bytes version = get_version;
        EXPECT_EQ(call(version, reply), PROBELINK_NO_PORT) << text;
        EXPECT_EQ(version[3], 0x1B) << text << ": the packet is marked";
    }
}

// The probe line as the service start needs it: the line, then the
// "set_connect" only after a matching echo.
TEST_F(Serial, TheServiceStartSendsTheLineBeforeSetConnect) {
    Reports seen;
    sim::VirtualProbe probe({.report = seen.recorder()});
    const int port = serve_serial(probe, 7);
    ASSERT_GT(port, 0);
    ASSERT_EQ(connect(connect_text_for(port)), 0);
    Bytes version = get_version;
    ASSERT_EQ(call(version, reply), 0);
    Bytes set_connect = packet_of({0x55, 0xF0, 0x00});
    EXPECT_EQ(call(set_connect, reply), 0);
    EXPECT_EQ(reply[1], 0xF0);
    const int line = seen.find("service line, echoed");
    const int command = seen.find("set_connect");
    EXPECT_GE(line, 0);
    EXPECT_GT(command, line);
}

// The device goes away under an open link (the cable pulled, an adapter
// unplugged): the receive thread ends instead of spinning, the next command
// fails at once, the disconnect returns.
TEST_F(Serial, TheDeviceVanishingEndsTheReceiveThread) {
#ifdef _WIN32
    sim::VirtualProbe probe;
    const int port = serve_serial(probe);
    ASSERT_GT(port, 0);
    ASSERT_EQ(connect(connect_text_for(port)), 0);
    Bytes version = get_version;
    ASSERT_EQ(call(version, reply), 0);
    const char* vanish = std::getenv("PROBELINK_TEST_VANISH");
    ASSERT_NE(vanish, nullptr);
    std::ofstream(vanish) << "now\n";
    std::this_thread::sleep_for(Millis(500));  // com_pair.sh looks every 50 ms
    const std::int64_t at_once_ms = 1000;
#else
    PtyPair pty;
    ASSERT_TRUE(pty.made());
    pty.name_as(5);
    ASSERT_EQ(connect("COM5,115200"), 0);
    EXPECT_EQ(pty.read_for(Millis(50)), Bytes{0x1B});
    pty.close_master();
    std::this_thread::sleep_for(Millis(200));
    const std::int64_t at_once_ms = 300;  // a read waits 600 ms here
#endif
    const std::int64_t cpu_before = process_cpu_ms();
    std::this_thread::sleep_for(Millis(700));
    EXPECT_LT(process_cpu_ms() - cpu_before, 150) << "the receive thread spins";

    Bytes again = get_version;
    auto start = Clock::now();
    EXPECT_EQ(call(again, reply), PROBELINK_NO_REPLY);
    EXPECT_LT(ms_between(start, Clock::now()), at_once_ms) << "the thread has ended: nothing more can come";
    start = Clock::now();
    EXPECT_EQ(disconnect(), 0);
    EXPECT_LT(ms_between(start, Clock::now()), 1000);
}

// A probe whose line splits its replies at random and sends 1 to 5 bytes of
// 0x00 behind a fifth of them: the stray bytes are dropped, before the next
// request or ahead of its reply, and every exchange takes its own reply.
TEST_F(Serial, StrayBytesBehindRepliesInPiecesLeaveEveryExchangeInStep) {
    ProbeEnd probe;
    const int port = probe.open();
    ASSERT_GT(port, 0);
    ASSERT_EQ(connect(connect_text_for(port)), 0);
    std::uint8_t escape = 0;
    ASSERT_TRUE(probe.read(&escape, 1, Millis(3000)));
    EXPECT_EQ(escape, 0x1B);
    constexpr int exchanges = 150;
    std::thread peer([&] {
        std::minstd_rand rng(20261225);
        for (int i = 0; i < exchanges; ++i) {
            std::uint8_t in[9];
            if (!probe.read(in, sizeof in, Millis(8000))) return;
            Bytes out = reply_frame(0x32, 28, static_cast<std::uint8_t>(i));
            if (rng() % 5 == 0) out.insert(out.end(), 1 + rng() % 5, 0x00);
            for (std::size_t from = 0; from < out.size();) {
                const std::size_t to = std::min(out.size(), from + 1 + rng() % 12);
                if (!probe.write(out.data() + from, to - from)) return;
                from = to;
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
            }
        }
    });
    int failed = 0;
    for (int i = 0; i < exchanges; ++i) {
        Bytes read = packet_of({0x55, 0x32, 0, 0, 0, 0, 0, 22}, 9);
        if (call(read, reply) != 0 ||
            Bytes(reply.begin(), reply.begin() + 28) != reply_frame(0x32, 28, static_cast<std::uint8_t>(i))) {
            ADD_FAILURE() << "exchange " << i;
            if (++failed == 5) break;
        }
    }
    peer.join();
    EXPECT_EQ(failed, 0);
}

#ifndef _WIN32
TEST_F(Serial, AReplyInPiecesIsTakenWhole) {
    exchange_scale = 100;  // gaps of real time against the real read wait
    for (const Millis gap : {Millis(30), Millis(250)}) {
        sim::VirtualProbe probe({.split = {4, 12}, .split_pause = gap});
        ASSERT_EQ(connect(connect_text_for(serve_serial(probe))), 0);
        Bytes read = packet_of({0x55, 0x32, 0, 0, 0x10, 0, 0, 0x40}, 9);
        EXPECT_EQ(call(read, reply), 0) << gap.count();
        EXPECT_EQ(reply[1], 0x32) << gap.count();
        EXPECT_EQ(reply[68], static_cast<std::uint8_t>(68 * 3 + 1)) << gap.count() << ": the last filler byte";
        EXPECT_EQ(disconnect(), 0);
    }
}

// Another open holds the port: refused, as share mode 0 refuses it on
// Windows, without a byte written; free again once the other closes it.
// (Wine lets a COM port be opened twice, so this runs natively only.)
TEST_F(Serial, APortHeldElsewhereIsRefused) {
    PtyPair pty;
    ASSERT_TRUE(pty.made());
    pty.name_as(5);
    SerialPort holder;
    holder.open(5, 9600, Parity::none, 8, StopBits::one, FlowControl::none, 1);
    ASSERT_TRUE(holder.is_open());
    EXPECT_EQ(connect("COM5,9600"), PROBELINK_FAILED);
    EXPECT_TRUE(pty.read_for(Millis(50)).empty()) << "no escape byte";
    Bytes version = get_version;
    EXPECT_EQ(call(version, reply), PROBELINK_NO_PORT);

    holder.close();
    EXPECT_EQ(connect("COM5,9600"), 0);
    EXPECT_EQ(pty.read_for(Millis(50)), Bytes{0x1B});
}

// A rate is set, a standard one or any other; a rate of 0 leaves the line
// as it was and the port open.
TEST_F(Serial, TheRateIsSetOrLeftAlone) {
    PtyPair pty;
    ASSERT_TRUE(pty.made());
    pty.name_as(5);
    for (const auto& [text, rate] : {std::pair{"COM5,250000", 250000u}, {"COM5,9600", 9600u}, {"COM5", 9600u}}) {
        ASSERT_EQ(connect(text), 0) << text;
        EXPECT_EQ(device_rate(pty.master()), rate) << text;
        EXPECT_EQ(disconnect(), 0);
    }
}

TEST_F(Serial, AShortEchoStopsTheServiceStart) {
    PtyPair pty;
    ASSERT_TRUE(pty.made());
    pty.name_as(5);
    ASSERT_EQ(connect("COM5,115200"), 0);
    EXPECT_EQ(pty.read_for(Millis(50)), Bytes{0x1B});
    link_state().probe_version.word = 0x00000002;  // as a "get_version" of 2.0.0 leaves it
    log(1);
    std::thread peer([&] {
        if (pty.read_until("/home/drovant\n", Millis(3000))) pty.write("/home/drovan");  // 12 of the 13
    });
    Bytes set_connect = packet_of({0x55, 0xF0, 0x00});
    Bytes before(2048, 0x33);
    reply = before;
    EXPECT_EQ(call(set_connect, reply), PROBELINK_FAILED);
    peer.join();
    EXPECT_EQ(reply, before);
    EXPECT_TRUE(pty.read_for(Millis(100)).empty()) << "set_connect is not sent";
    log(3);
    EXPECT_EQ(file_text(log_file()), "") << "nor logged";
}

TEST_F(Serial, AVersionOneProbeGetsNoServiceLine) {
    Reports seen;
    sim::VirtualProbe probe({.version = 0x00000001, .report = seen.recorder()});
    ASSERT_EQ(connect(connect_text_for(serve_serial(probe))), 0);
    Bytes version = get_version;
    ASSERT_EQ(call(version, reply), 0);
    Bytes set_connect = packet_of({0x55, 0xF0, 0x00});
    EXPECT_EQ(call(set_connect, reply), 0);
    EXPECT_EQ(seen.find("service line"), -1);
    ASSERT_EQ(probe.requests().size(), 2u);
    EXPECT_EQ(probe.requests()[1][1], 0xF0);
}

// A probe that stops reading: a write that cannot hand its bytes over is
// given up after its limit instead of holding the command for good, and the
// log says how much went.
TEST_F(Serial, AWriteTheDeviceHoldsBackIsGivenUp) {
    PtyPair pty;  // its far end is never read
    ASSERT_TRUE(pty.made());
    pty.name_as(5);
    exchange_scale = 1;
    ASSERT_EQ(connect("COM5,115200"), 0);
    log(1);
    Bytes packet = packet_of({0x02}, 2048);  // no length rule: 2048 bytes go
    for (int i = 0; i < 12; ++i) {
        const auto start = Clock::now();
        call(packet, reply);
        EXPECT_LT(ms_between(start, Clock::now()), 1000) << i;
    }
    log(3);
    const std::string text = file_text(log_file());
    const std::size_t at = text.find("expected=800 ;real=");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_NE(text.substr(at, text.find('\n', at) - at), "expected=800 ;real=800") << "cut short";
}
#endif

}  // namespace
}  // namespace probelink::testing
