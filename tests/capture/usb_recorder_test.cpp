// The recording USB driver library between the built library (loaded as a
// front-end loads it) and the test driver library standing as the probe
// maker's driver, which forwards to the virtual probe; then the same session
// against the replay of the capture, through the test driver.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "integration/usb_driver_files.h"
#include "packet/packet.h"
#include "platform/socket.h"
#include "replay.h"
#include "support/loaded_library.h"
#include "support/probe_peer.h"

namespace probelink::capture {
namespace {

namespace fs = std::filesystem;
using testing::LoadedLibrary;
using testing::ProbePeer;

#ifdef _WIN32
constexpr char recorder_file[] = "probelink_usb_recorder.dll";
constexpr char vendor_file[] = "vendor_driver.dll";
constexpr char replay_driver_file[] = "replay_driver.dll";
#else
constexpr char recorder_file[] = "probelink_usb_recorder.so";
constexpr char vendor_file[] = "vendor_driver.so";
constexpr char replay_driver_file[] = "replay_driver.so";
#endif

// get_version, a read and a single step: commands that every probe answers
// on USB (a download's middle blocks get no reply from a newer probe).
std::vector<Bytes> usb_packets() {
    return {{0x55, 0x01, 0x00}, {0x55, 0x32, 0x00, 0x00, 0x10, 0x00, 0x00, 0x20, 0x00}, {0x55, 0x25, 0x00, 0x00, 0x00}};
}

class UsbRecorder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(socket_layer_start());
        ASSERT_TRUE(lib.loaded());
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = (fs::temp_directory_path() / (std::string("probelink-usb-recorder-") + info->name())).string();
        fs::remove_all(dir);
        fs::create_directories(dir);
        capture = (fs::path(dir) / "usb.pcapng").string();
    }
    void TearDown() override {
        lib.disconnect();
        for (const char* name : {"PROBELINK_USB_DRIVER", "PROBELINK_USB_RECORD_DRIVER", "PROBELINK_USB_RECORD"}) {
            testing::set_environment(name, nullptr);
        }
        fs::remove_all(dir);
    }

    std::vector<Bytes> run_session() {
        std::vector<Bytes> replies;
        EXPECT_EQ(lib.connect("USB"), 0);
        std::int8_t major = 0;
        for (const Bytes& p : usb_packets()) {
            Bytes packet(static_cast<std::size_t>(max_send_length) + 16, 0);
            std::copy(p.begin(), p.end(), packet.begin());
            Bytes reply(static_cast<std::size_t>(max_reply_length) + 16, 0);
            std::int32_t send = 0, length = 0;
            EXPECT_EQ(compute_lengths(packet.data(), {major, true}, send, length), LengthResult::ok);
            EXPECT_EQ(lib.call(packet, reply), 0);
            reply.resize(static_cast<std::size_t>(length));
            if (p[1] == 0x01) major = static_cast<std::int8_t>(reply[4]);
            replies.push_back(reply);
        }
        lib.disconnect();
        return replies;
    }

    // The library loads the recorder as its driver, and the recorder the test
    // driver, which reaches `peer`; the session goes into `capture`.
    void record_through(const ProbePeer& peer) {
        const std::string vendor = testing::install_driver(dir, vendor_file, "full", {testing::probe_at(peer)});
        const std::string recorder = (fs::path(testing::program_dir()) / recorder_file).string();
        testing::set_environment("PROBELINK_USB_DRIVER", recorder.c_str());
        testing::set_environment("PROBELINK_USB_RECORD_DRIVER", vendor.c_str());
        testing::set_environment("PROBELINK_USB_RECORD", capture.c_str());
    }

    LoadedLibrary lib;
    std::string dir;
    std::string capture;
};

TEST_F(UsbRecorder, RecordsTheSessionAndItsReplayGivesEveryReplyTheSame) {
    ProbePeer peer;
    record_through(peer);
    const std::vector<Bytes> recorded = run_session();
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0][4], 2) << "the probe's version came through the recorder";

    CaptureFile file;
    std::string error;
    ASSERT_TRUE(read_pcapng_file(capture, file, error)) << error;
    ASSERT_FALSE(file.comments.empty());
    EXPECT_EQ(file.comments[0].rfind("USB: the probe's driver ", 0), 0u) << file.comments[0];
    std::vector<StreamConversation> conversations;
    ASSERT_TRUE(read_conversations(file, conversations, error)) << error;
    ASSERT_EQ(conversations.size(), 1u);
    Bytes sent, got;
    for (const StreamEvent& e : conversations[0].events) {
        if (e.kind != StreamEvent::Kind::data) continue;
        Bytes& to = e.from_client ? sent : got;
        to.insert(to.end(), e.bytes.begin(), e.bytes.end());
    }
    Bytes requests, replies;
    for (const Bytes& r : peer.requests()) requests.insert(requests.end(), r.begin(), r.end());
    for (const Bytes& r : recorded) replies.insert(replies.end(), r.begin(), r.end());
    EXPECT_EQ(sent, requests);
    EXPECT_EQ(got, replies);

    // The replay, reached through the test driver alone.
    std::vector<Session> sessions;
    std::vector<std::string> comments;
    ASSERT_TRUE(load_sessions(capture, sessions, comments, error)) << error;
    EXPECT_TRUE(sessions[0].usb);
    Replay replay(sessions, {});
    ASSERT_TRUE(replay.listen_tcp("127.0.0.1", 0));
    const std::string replay_driver =
        testing::install_driver((fs::path(dir) / "replay").string(), replay_driver_file, "full",
                                {"probe=127.0.0.1:" + std::to_string(replay.port())});
    testing::set_environment("PROBELINK_USB_DRIVER", replay_driver.c_str());
    EXPECT_EQ(run_session(), recorded);
    for (int i = 0; i < 150 && !replay.done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(replay.done());
    EXPECT_EQ(replay.differences(), 0);
}

Bytes file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The conversations of a capture, each as the bytes the front-end sent.
std::vector<Bytes> sent_in(const std::string& path) {
    CaptureFile file;
    std::string error;
    std::vector<StreamConversation> conversations;
    if (!read_pcapng_file(path, file, error) || !read_conversations(file, conversations, error)) {
        ADD_FAILURE() << error;
        return {};
    }
    std::vector<Bytes> sent;
    for (const StreamConversation& c : conversations) {
        Bytes b;
        for (const StreamEvent& e : c.events) {
            if (e.kind == StreamEvent::Kind::data && e.from_client) b.insert(b.end(), e.bytes.begin(), e.bytes.end());
        }
        sent.push_back(b);
    }
    return sent;
}

// A file already at the capture's name is never destroyed: a whole capture
// of the recorder's own is added to, and anything else is left as it is
// while the session goes into NAME-1.pcapng. Every call is in the file as
// soon as it is recorded, before the disconnect closes it.
TEST_F(UsbRecorder, AFileAlreadyThereIsAddedToOnlyWhenItIsAWholeCaptureOfTheRecorder) {
    ProbePeer peer;
    record_through(peer);
    run_session();
    const Bytes own = file_bytes(capture);
    ASSERT_EQ(sent_in(capture).size(), 1u);

    // Mid-session, the request is in the file already.
    ASSERT_EQ(lib.connect("USB"), 0);
    Bytes packet(static_cast<std::size_t>(max_send_length) + 16, 0), reply(packet.size(), 0);
    packet[0] = 0x55, packet[1] = 0x01;
    EXPECT_EQ(lib.call(packet, reply), 0);
    std::vector<Bytes> so_far = sent_in(capture);
    ASSERT_EQ(so_far.size(), 2u) << "the recorder's own whole capture is added to";
    EXPECT_EQ(so_far[1], (Bytes{0x55, 0x01, 0x00}));
    lib.disconnect();

    Bytes other_program;
    {
        Recording r;
        std::string error;
        const std::string other = (fs::path(dir) / "other.pcapng").string();
        ASSERT_TRUE(r.open(other, {"another program"}, error)) << error;
        ASSERT_TRUE(r.close());
        other_program = file_bytes(other);
    }
    const std::string text = "not a capture\n";
    const struct {
        const char* what;
        Bytes bytes;
    } rows[] = {
        {"another program's capture", other_program},
        {"the recorder's capture cut inside a block", Bytes(own.begin(), own.end() - 6)},
        {"a text file", Bytes(text.begin(), text.end())},
    };
    const std::string instead = (fs::path(dir) / "usb-1.pcapng").string();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        {
            std::ofstream out(capture, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(row.bytes.data()), static_cast<std::streamsize>(row.bytes.size()));
        }
        fs::remove(instead);
        run_session();
        EXPECT_EQ(file_bytes(capture), row.bytes) << "left as it was";
        ASSERT_TRUE(fs::exists(instead));
        EXPECT_EQ(sent_in(instead).size(), 1u) << "the session is in the file beside it";
    }
}

TEST_F(UsbRecorder, WithoutTheRealDriverTheProbeIsNotConnected) {
    const std::string recorder = (fs::path(testing::program_dir()) / recorder_file).string();
    testing::set_environment("PROBELINK_USB_DRIVER", recorder.c_str());
    testing::set_environment("PROBELINK_USB_RECORD_DRIVER", (fs::path(dir) / "no-such-driver").string().c_str());
    testing::set_environment("PROBELINK_USB_RECORD", capture.c_str());
    EXPECT_NE(lib.connect("USB"), 0);
    EXPECT_FALSE(fs::exists(capture)) << "nothing recorded";
}

}  // namespace
}  // namespace probelink::capture
