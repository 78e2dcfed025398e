// probelink-serve's USB service, in this process, in front of the test driver
// (tests/usb_driver), which forwards to a virtual probe on loopback; the
// front-ends are processes of their own (serve_front_end, the command-line
// front-end), each loading the built library with the remote driver library
// in the driver's place, as a front-end at another desk would.
#include "usb_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "support/child_process.h"
#include "integration/usb_driver_files.h"
#include "links/usb.h"
#include "pcapng.h"
#include "platform/socket.h"
#include "remote_protocol.h"
#include "session.h"
#include "support/library_test.h"
#include "support/loaded_library.h"
#include "support/probe_peer.h"
#include "support/process_counts.h"

namespace probelink::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using serve::UsbService;
using serve::UsbServiceOptions;
using Lines = std::vector<std::string>;
namespace wire = serve::wire;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

#ifdef _WIN32
constexpr char remote_file[] = "probelink_remote_usb.dll";
constexpr bool windows = true;
#else
constexpr char remote_file[] = "probelink_remote_usb.so";
constexpr bool windows = false;
#endif

std::int64_t ms_since(steady_clock::time_point start) {
    return duration_cast<milliseconds>(steady_clock::now() - start).count();
}

template <typename Predicate>
bool eventually(Predicate p, int ms) {
    const auto end = steady_clock::now() + milliseconds(ms);
    while (!p()) {
        if (steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(milliseconds(5));
    }
    return true;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A relay between front-ends and the server that can stop forwarding at once
// without closing anything: a network link that drops and sends no FIN.
class Relay {
public:
    explicit Relay(std::uint16_t server_port) : server_port_(server_port) {
        std::uint16_t port = 0;
        listener_ = socket_listen_at("127.0.0.1", port);
        port_ = port;
        accept_ = std::thread([this] { accept(); });
    }
    ~Relay() {
        stop_ = true;
        accept_.join();
        for (std::thread& t : ways_) t.join();
        for (SocketHandle s : sockets_) socket_close(s);
        socket_close(listener_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    void freeze() { frozen_ = true; }

private:
    void accept() {
        while (!stop_) {
            if (socket_wait_readable(listener_, 50) != 1) continue;
            const SocketHandle front = socket_accept(listener_);
            const SocketHandle back = socket_open();
            std::uint32_t loopback = 0;
            socket_resolve("127.0.0.1", loopback);
            socket_set_blocking(back, true);
            socket_connect(back, loopback, server_port_);
            socket_set_no_delay(back);
            std::lock_guard<std::mutex> lock(mutex_);
            sockets_.push_back(front);
            sockets_.push_back(back);
            ways_.emplace_back([this, front, back] { forward(front, back); });
            ways_.emplace_back([this, front, back] { forward(back, front); });
        }
    }
    void forward(SocketHandle from, SocketHandle to) {
        std::uint8_t buffer[8192];
        while (!stop_) {
            if (frozen_ || socket_wait_readable(from, 20) != 1) {
                std::this_thread::sleep_for(milliseconds(5));
                continue;
            }
            if (frozen_) continue;
            SocketError e = SocketError::none;
            const int n = socket_recv(from, buffer, sizeof buffer, e);
            if (n <= 0) return;
            for (int sent = 0; sent < n;) {
                const int m = socket_send(to, buffer + sent, n - sent, e);
                if (m <= 0) return;
                sent += m;
            }
        }
    }
    std::uint16_t server_port_;
    SocketHandle listener_ = invalid_socket;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> frozen_{false};
    std::thread accept_;
    std::mutex mutex_;
    std::vector<std::thread> ways_;
    std::vector<SocketHandle> sockets_;
};

class Serve : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(socket_layer_start());
        const auto stamp = steady_clock::now().time_since_epoch().count();
        dir = (fs::temp_directory_path() / ("serve-test-" + std::to_string(stamp))).string();
        driver_dir = (fs::path(dir) / "driver").string();
        install_driver(driver_dir, usb_driver_file(), "full", {probe_at(peer)});
    }
    void TearDown() override {
        if (service) service->stop();
        if (HasFailure()) {
            for (const std::string& line : log_lines()) std::printf("server: %s\n", line.c_str());
            for (const std::string& line : driver_record(driver_dir)) std::printf("driver: %s\n", line.c_str());
        }
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    void start(UsbServiceOptions options = {}) {
        options.listen_port = 0;
        options.driver_folder = driver_dir + "/";
        options.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(log_lock);
            log.push_back(line);
        };
        service = std::make_unique<UsbService>(options);
        std::string error;
        ASSERT_TRUE(service->start(error)) << error;
    }
    std::string server() const { return "127.0.0.1:" + std::to_string(service->port()); }
    Lines log_lines() {
        std::lock_guard<std::mutex> lock(log_lock);
        return log;
    }
    bool logged(const std::string& part) {
        for (const std::string& l : log_lines()) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    // A front-end process: `cycles` of connect, two exchanges, `hold_ms`,
    // disconnect, waiting up to `wait_ms` for a probe that is held.
    std::unique_ptr<ChildProcess> front_end(int cycles, int wait_ms, int hold_ms, int tag,
                                            const std::string& at = {}, const std::string& token_file = {},
                                            int exchanges = 2, int pause_ms = 0) {
        std::vector<std::string> args{at.empty() ? server() : at, std::to_string(cycles), std::to_string(wait_ms),
                                      std::to_string(hold_ms), std::to_string(tag), std::to_string(exchanges),
                                      std::to_string(pause_ms)};
        if (!token_file.empty()) args.push_back(token_file);
        auto child = std::make_unique<ChildProcess>("serve_front_end", args);
        EXPECT_TRUE(child->started());
        return child;
    }
    // A folder with the built library and the remote driver library beside it.
    std::string library_folder(const std::string& name) {
        const fs::path folder = fs::path(dir) / name;
        fs::create_directories(folder);
        const std::string library = windows ? "probelink.dll" : "libprobelink.so";
        fs::copy_file(fs::path(program_dir()) / library, folder / library, fs::copy_options::overwrite_existing);
        fs::copy_file(fs::path(program_dir()) / remote_file, folder / usb_driver_file(),
                      fs::copy_options::overwrite_existing);
        std::ofstream(folder / "probelink_remote_usb.ini") << "[server]\naddress=" << server() << "\n";
        return (folder / library).string();
    }
    bool held() { return service->status().held; }
    std::size_t waiters() { return service->status().waiters.size(); }

    ProbePeer peer;
    std::string dir;
    std::string driver_dir;
    std::unique_ptr<UsbService> service;
    std::mutex log_lock;
    Lines log;
};

// A probe held: another front-end's connect answers at once with -1, and
// the front-end's report says who holds the probe and since when; once it is
// given back, the same connect works.
TEST_F(Serve, ASecondFrontEndHearsWhoHoldsTheProbeAndSinceWhen) {
    start();
    auto holder = front_end(1, 0, 30000, 1);
    ASSERT_TRUE(holder->wait_for_output("connected 0", 10000)) << holder->output();
    const serve::ServeStatus status = service->status();
    ASSERT_TRUE(status.held);
    EXPECT_NE(status.holder.name.find("process"), std::string::npos) << status.holder.name;

    const std::string library = library_folder("second");
    ChildProcess second("probelink", {"--library", library, "--connect", "USB", "55 01 00"});
    ASSERT_EQ(second.wait(20000), 1) << second.output();
    const std::string out = second.output();
    EXPECT_NE(out.find("the remote driver library: the probe at " + server() + " is held by " +
                       status.holder.address + " (" + status.holder.name + ") since "),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("probelink remote USB: the probe at "), std::string::npos) << "said on standard error: " << out;

    holder->kill();
    ASSERT_TRUE(eventually([&] { return !held(); }, 3000));
    ChildProcess third("probelink", {"--library", library, "--connect", "USB", "55 01 00"});
    EXPECT_EQ(third.wait(20000), 0) << third.output();
    EXPECT_NE(third.output().find("version 2.0.0"), std::string::npos) << third.output();
}

// Killed while it holds the probe (its process gone at once, its sockets
// closed by the system): the first front-end waiting gets the probe within
// 3 s, the next one after it, in the order they came; the driver is closed
// for the one that died.
TEST_F(Serve, AHolderKilledHandsTheProbeOnInTheOrderTheOthersCame) {
    start();
    auto holder = front_end(1, 0, 60000, 1);
    ASSERT_TRUE(holder->wait_for_output("connected 0", 10000)) << holder->output();
    auto first = front_end(1, 20000, 300, 2);
    ASSERT_TRUE(eventually([&] { return waiters() == 1; }, 10000));
    auto second = front_end(1, 20000, 0, 3);
    ASSERT_TRUE(eventually([&] { return waiters() == 2; }, 10000));

    clear_driver_record(driver_dir);
    const auto killed = steady_clock::now();
    holder->kill();
    ASSERT_TRUE(first->wait_for_output("connected 0", 3000)) << "within 3 s of the kill: " << first->output();
    RecordProperty("handed_on_ms", static_cast<int>(ms_since(killed)));
    EXPECT_FALSE(second->wait_for_output("connected", 0)) << "the second waiter came after the first";
    EXPECT_EQ(first->wait(10000), 0) << first->output();
    EXPECT_EQ(second->wait(10000), 0) << second->output();
    const Lines record = driver_record(driver_dir);
    ASSERT_FALSE(record.empty());
    EXPECT_EQ(record.front(), "Close_USB") << "closed for the holder that died";
    EXPECT_TRUE(logged("is gone: its connection closed; Close_USB called for it"));
}

// The holder's link drops without a FIN (the relay stops forwarding and
// closes nothing): its keepalives stop, and the waiting front-end gets the
// probe within 5 s.
TEST_F(Serve, AHolderBehindALinkThatDropsLosesTheProbe) {
    start();
    Relay relay(service->port());
    auto holder = front_end(1, 0, 60000, 1, relay.address());
    ASSERT_TRUE(holder->wait_for_output("connected 0", 10000)) << holder->output();
    auto waiter = front_end(1, 20000, 0, 2);
    ASSERT_TRUE(eventually([&] { return waiters() == 1; }, 10000));
    const auto dropped = steady_clock::now();
    relay.freeze();
    ASSERT_TRUE(waiter->wait_for_output("connected 0", 5000)) << "within 5 s of the drop: " << waiter->output();
    RecordProperty("handed_on_ms", static_cast<int>(ms_since(dropped)));
    EXPECT_EQ(waiter->wait(10000), 0) << waiter->output();
    EXPECT_TRUE(logged("it was silent for 3000 ms; Close_USB called for it"));
    holder->kill();
}

// The server vanishes under a holder in the middle of its exchanges (the
// link stops without a FIN): its keepalives go unanswered, and the exchange
// waiting for its reply fails within its wait instead of hanging.
TEST_F(Serve, AServerThatVanishesFailsTheHoldersExchangeInTime) {
    start();
    Relay relay(service->port());
    auto holder = front_end(1, 0, 0, 1, relay.address(), {}, 100000, 5);
    ASSERT_TRUE(holder->wait_for_output("connected 0", 10000)) << holder->output();
    std::this_thread::sleep_for(milliseconds(200));
    relay.freeze();
    EXPECT_EQ(holder->wait(20000), 1) << holder->output();
    EXPECT_NE(holder->output().find("gave -88"), std::string::npos) << holder->output();
    EXPECT_NE(holder->output().find("the link to the probe is lost: probelink-serve was silent for 3000 ms"),
              std::string::npos)
        << holder->output();
}

// Front-ends that connect, exchange and disconnect over and over, all at
// once: each exchange gets its own reply, each lease goes in the order it
// was asked for, and the server holds no more descriptors and hardly more
// memory at the end than after the first round.
TEST_F(Serve, FrontEndsTakingTurnsGetTheirOwnRepliesInOrder) {
    const int front_ends = windows ? 4 : 8;
    const int cycles = windows ? 25 : 200;
    start();
    {
        auto warm = front_end(2, 0, 0, 99);
        ASSERT_EQ(warm->wait(20000), 0) << warm->output();
    }
    ASSERT_TRUE(eventually([&] { return !held(); }, 3000));
    std::this_thread::sleep_for(milliseconds(500));  // the finished connections reaped
    const ProcessCounts before = process_counts();

    std::vector<std::unique_ptr<ChildProcess>> all;
    for (int i = 0; i < front_ends; ++i) all.push_back(front_end(cycles, 60000, 0, i + 1));
    for (int i = 0; i < front_ends; ++i) {
        EXPECT_EQ(all[i]->wait(300000), 0) << all[i]->output();
        EXPECT_NE(all[i]->output().find("done " + std::to_string(cycles) + " " + std::to_string(cycles) + " 0"),
                  std::string::npos)
            << all[i]->output();
    }
    ASSERT_TRUE(eventually([&] { return !held(); }, 3000));
    all.clear();
    std::this_thread::sleep_for(milliseconds(500));  // the finished connections reaped
    const ProcessCounts after = process_counts();

    // Each lease to the first who asked and had not had it.
    std::vector<std::string> queue;
    int leases = 0;
    for (const std::string& line : log_lines()) {
        const std::size_t asks = line.find(" asks for the probe");
        const std::size_t goes = line.find("the probe goes to ");
        if (asks != std::string::npos) {
            queue.push_back(line.substr(0, asks));
        } else if (goes != std::string::npos) {
            ASSERT_FALSE(queue.empty()) << line;
            EXPECT_EQ(line.substr(goes + 18), queue.front()) << "lease " << leases;
            queue.erase(queue.begin());
            ++leases;
        }
    }
    EXPECT_EQ(leases, 2 + front_ends * cycles);
    EXPECT_EQ(service->status().exchanges, static_cast<std::uint64_t>(2 * leases));
    if (before.descriptors >= 0) {
        // A few at most (threads on their way out, an event a lock makes at
        // its first contention): a leak of one a lease would be hundreds.
        EXPECT_LE(after.descriptors, before.descriptors + 8)
            << "what grew: " << [&] {
                   std::string grew;
                   for (const OpenHandle& h : handles_not_in(after.handles, before.handles)) grew += describe(h) + "; ";
                   return grew;
               }();
    }
    if (before.resident_kb > 0 && !sanitized) {  // a sanitizer's own memory grows with the work
        EXPECT_LT(after.resident_kb - before.resident_kb, 8 * 1024);
    }
    if (before.threads > 0) {
        EXPECT_LE(after.threads, before.threads + 4);
    }
}

// A peer that sends garbage, a frame longer than any, half a frame and then
// nothing, or comes with a crowd of others at once: each is closed, with a
// log line that says why, and the front-end that holds the probe all the
// while never fails an exchange.
TEST_F(Serve, GarbageHalfFramesAndCrowdsAreClosedAndNeverStallTheHolder) {
    UsbServiceOptions options;
    options.most_clients = 32;
    start(options);
    auto holder = front_end(1, 0, 0, 1, {}, {}, windows ? 300 : 1000, 10);
    ASSERT_TRUE(holder->wait_for_output("connected 0", 10000)) << holder->output();

    std::uint32_t loopback = 0;
    socket_resolve("127.0.0.1", loopback);
    auto open = [&] {
        const SocketHandle s = socket_open();
        socket_set_blocking(s, true);
        EXPECT_EQ(socket_connect(s, loopback, service->port()), SocketError::none);
        return s;
    };
    // Closed: the peer reads the end of the stream (after what it was told)
    // within `ms`.
    auto closed_within = [](SocketHandle s, int ms) {
        const auto end = steady_clock::now() + milliseconds(ms);
        std::uint8_t buffer[512];
        while (steady_clock::now() < end) {
            if (socket_wait_readable(s, 50) != 1) continue;
            SocketError e = SocketError::none;
            if (socket_recv(s, buffer, sizeof buffer, e) <= 0) return true;
        }
        return false;
    };
    const wire::Bytes huge{0x7F, 0xFF, 0xFF, 0xFF, 0x11, 1, 2, 3};
    const wire::Bytes garbage{'G', 'E', 'T', ' ', '/', ' ', 'H', 'T', 'T', 'P', '/', '1', '.', '1', '\r', '\n'};
    const wire::Bytes write_first = wire::frame_bytes(wire::Type::write, {0, 0x55, 0x01, 0x00});
    struct Case {
        const char* what;
        wire::Bytes bytes;
        const char* logged;
    };
    const Case cases[] = {
        {"a length beyond any frame", huge, "a frame of length 2147483647"},
        {"text", garbage, "a frame of length 1195725856"},
        {"a WRITE before the greeting's answer", write_first, "it sent WRITE where AUTH was due"},
    };
    for (const Case& c : cases) {
        const SocketHandle s = open();
        SocketError e = SocketError::none;
        socket_send(s, c.bytes.data(), static_cast<int>(c.bytes.size()), e);
        EXPECT_TRUE(closed_within(s, 2000)) << c.what;
        EXPECT_TRUE(eventually([&] { return logged(c.logged); }, 1000)) << c.what;
        socket_close(s);
    }

    // Half a frame, then nothing: closed when the greeting's 5 s are over.
    const SocketHandle half = open();
    const std::uint8_t some[] = {0x00, 0x00, 0x00, 0x41, 0x11, 7};
    SocketError e = SocketError::none;
    socket_send(half, some, sizeof some, e);
    const auto sent = steady_clock::now();
    EXPECT_TRUE(closed_within(half, 8000)) << "half a frame";
    EXPECT_GE(ms_since(sent), 4000) << "a half frame has the greeting's 5 s";
    socket_close(half);
    EXPECT_TRUE(logged("no AUTH within 5000 ms (half a frame came)"));

    // A crowd that connects and says nothing: the oldest in its greeting
    // makes room for each newcomer, the rest go at the greeting's end.
    const int crowd_size = windows ? 200 : 1000;
    std::vector<SocketHandle> crowd;
    for (int i = 0; i < crowd_size; ++i) crowd.push_back(open());
    int closed = 0;
    for (SocketHandle s : crowd) {
        closed += closed_within(s, 8000) ? 1 : 0;
        socket_close(s);
    }
    EXPECT_EQ(closed, crowd_size);
    EXPECT_TRUE(logged("in its greeting: 32 connections at once (--max-clients)"));

    EXPECT_EQ(holder->wait(120000), 0) << holder->output();
    EXPECT_EQ(count_of(holder->output(), "failed"), 0u) << holder->output();
}

// With a token, a front-end gets the probe only with the same token, and
// hears why otherwise; the server logs who was refused and why.
TEST_F(Serve, TheTokenIsAskedForAndProvedBothWays) {
    UsbServiceOptions options;
    options.token = "correct horse battery staple";
    start(options);
    const std::string right = (fs::path(dir) / "right.txt").string();
    const std::string wrong = (fs::path(dir) / "wrong.txt").string();
    std::ofstream(right) << "correct horse battery staple\n";
    std::ofstream(wrong) << "correct horse battery stable\n";
    struct Case {
        const char* what;
        std::string token_file;
        int status;
        const char* said;
    };
    const Case cases[] = {
        {"the token", right, 0, "connected 0"},
        {"another token", wrong, 1, "its answer to the challenge does not match the token"},
        {"no token", "", 1, "asks for the shared token, and none is set"},
        {"a token file that is not there", (fs::path(dir) / "none.txt").string(), 1, "cannot be read"},
    };
    for (const Case& c : cases) {
        auto client = front_end(1, 0, 0, 1, {}, c.token_file);
        EXPECT_EQ(client->wait(20000), c.status) << c.what << ": " << client->output();
        EXPECT_NE(client->output().find(c.said), std::string::npos) << c.what << ": " << client->output();
    }
    EXPECT_TRUE(logged("refused 127.0.0.1:"));
    EXPECT_TRUE(logged(": its answer to the challenge does not match the token"));
    EXPECT_EQ(service->status().leases, 1u) << "no driver call for a client refused";
}

// --record: every write and read of the driver into a capture, one
// conversation per lease, that the capture tools read back as the session;
// with --overwrite, into the file named, though another file was there.
TEST_F(Serve, EveryDriverCallIsRecorded) {
    UsbServiceOptions options;
    options.record = (fs::path(dir) / "served.pcapng").string();
    options.overwrite = true;
    write_file(options.record, "not a capture");
    start(options);
    auto client = front_end(2, 0, 0, 5);
    ASSERT_EQ(client->wait(20000), 0) << client->output();
    service->stop();

    capture::CaptureFile file;
    std::string error;
    ASSERT_TRUE(capture::read_pcapng_file(options.record, file, error)) << error;
    std::vector<capture::StreamConversation> conversations;
    ASSERT_TRUE(capture::read_conversations(file, conversations, error)) << error;
    ASSERT_EQ(conversations.size(), 2u) << "one for each lease";
    for (const capture::StreamConversation& c : conversations) {
        const capture::Session session = capture::session_of(c, false, true);
        ASSERT_EQ(session.exchanges.size(), 2u);
        for (const capture::Exchange& x : session.exchanges) {
            ASSERT_EQ(x.request.size(), 9u);
            EXPECT_EQ(x.request[1], 0x32);
            EXPECT_EQ(x.reply_bytes().size(), x.request[7] + 6u) << "the whole reply of its read";
        }
    }
}

// The server's end, with a front-end holding the probe: the driver is
// closed (Close_USB) as the front-end's disconnect would have closed it.
TEST_F(Serve, TheServersEndClosesTheDriverOfTheLeaseHeld) {
    start();
    auto holder = front_end(1, 0, 60000, 1);
    ASSERT_TRUE(holder->wait_for_output("connected 0", 10000)) << holder->output();
    clear_driver_record(driver_dir);
    service->stop();
    EXPECT_TRUE(in_order(driver_record(driver_dir), {"Close_USB", "unloaded"}));
    holder->kill();
}

// The program itself: SIGTERM while a lease is held closes the driver too.
TEST_F(Serve, TheProgramEndsOnSigtermClosingTheDriver) {
    if (windows) GTEST_SKIP() << "no SIGTERM on Windows (its Ctrl-C goes to a console, which the test has none of)";
    ChildProcess program("probelink-serve", {"--listen", "127.0.0.1:0"},
                         {{"PROBELINK_USB_DRIVER", (fs::path(driver_dir) / usb_driver_file()).string()}});
    ASSERT_TRUE(program.wait_for_output("serving the USB driver on 127.0.0.1:", 10000)) << program.output();
    const std::string out = program.output();
    const std::size_t at = out.find("127.0.0.1:");
    const std::string where = out.substr(at, out.find('\n', at) - at);
    auto holder = front_end(1, 0, 60000, 1, where);
    ASSERT_TRUE(holder->wait_for_output("connected 0", 10000)) << holder->output() << program.output();
    clear_driver_record(driver_dir);
    ASSERT_TRUE(program.terminate());
    EXPECT_EQ(program.wait(10000), 0) << program.output();
    EXPECT_TRUE(in_order(driver_record(driver_dir), {"Close_USB", "unloaded"})) << program.output();
    EXPECT_NE(program.output().find("stopped"), std::string::npos);
    holder->kill();
}

}  // namespace
}  // namespace probelink::testing
