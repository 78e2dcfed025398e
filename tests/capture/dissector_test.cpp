// The generated Wireshark dissector, run by tshark on captures written with
// the capture writer: the lengths it frames with are the library's own
// (compute_lengths, over every row of the command table and many headers,
// before and after the version is known), the replies it marks are the
// ones that do not fit their request, and each request and its reply link to
// each other, whatever the segments and conversations.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "packet/command_table.h"
#include "packet/packet.h"
#include "tcp_stream.h"

namespace probelink::capture {
namespace {

namespace fs = std::filesystem;

// tshark's `fields` (tab-separated, every occurrence) for each frame of
// `capture`, read in one pass or in two (-2).
std::vector<std::vector<std::string>> tshark_fields(const std::string& capture, const std::string& fields,
                                                    bool two_pass = false) {
    // Both names are string literals set by the build. Standard error is merged into the output,
    // so that the loop below also sees what goes wrong inside the Lua script.
    const std::string command = std::string(PROBELINK_TSHARK) + (two_pass ? " -2" : "") +
                                " -X lua_script:" + PROBELINK_DISSECTOR + " -r " + capture +
                                " -T fields -E separator=/t -E occurrence=a " + fields + " 2>&1";
    std::vector<std::vector<std::string>> rows;
    FILE* pipe = popen(command.c_str(), "r");
    // The empty result goes back to the caller, whose own comparisons then fail too.
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return rows;
    }
    char line[8192];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        // "rror" matches the word with a capital or a small first letter. Such a line becomes a
        // test failure and not a row.
        if (text.find("Lua") != std::string::npos || text.find("rror") != std::string::npos) {
            ADD_FAILURE() << "tshark: " << text;
            continue;
        }
        std::vector<std::string> f;
        std::stringstream in(text);
        // Empty cells between tabs are kept, so the columns stay in place. An empty cell at the
        // end of the line is lost, which is why callers resize the row before indexing it.
        for (std::string cell; std::getline(in, cell, '\t');) f.push_back(cell);
        // Other output of tshark is dropped by asking for a number in the first cell. Callers
        // therefore have to name a numeric field first, such as tcp.stream or frame.number.
        if (f.empty() || f[0].empty() || f[0].find_first_not_of("0123456789") != std::string::npos) continue;
        rows.push_back(std::move(f));
    }
    pclose(pipe);
    return rows;
}

// One frame as the dissector shows it. The cells stay text, since an absent field is empty and a
// frame may hold several values.
struct Row {
    int stream = 0;
    std::string command, send, reply, bad, no_reply, reply_to;
    // A reply carries the name of its command too, so the name alone does not make a request: the
    // link back to one must be absent.
    bool request() const { return !command.empty() && reply_to.empty(); }
};

// The framing fields of every frame that has any of ours.
std::vector<Row> dissect(const std::string& capture) {
    std::vector<Row> rows;
    for (std::vector<std::string> f :
         tshark_fields(capture,
                       "-e tcp.stream -e probelink.command -e probelink.send_length -e probelink.reply_length"
                       " -e probelink.bad_reply -e probelink.no_reply -e probelink.reply_to")) {
        // Brings back empty cells lost at the end of the line, so that the seven indexes below
        // exist.
        f.resize(7);
        // Leaves out handshakes, bare FINs and other frames in which the dissector marked nothing.
        // A frame with a complaint but no command is kept.
        if (f[1].empty() && f[4].empty() && f[5].empty()) continue;
        rows.push_back({std::stoi(f[0]), f[1], f[2], f[3], f[4], f[5], f[6]});
    }
    return rows;
}

// Tests open conversations, send segments into them and then call close_and_dissect, which
// finishes the capture and runs tshark on it.
class Dissector : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() / (std::string("probelink-dissector-") + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = (dir / "capture.pcapng").string();
        std::string error;
        ASSERT_TRUE(recording.open(path, {"test"}, error)) << error;
    }
    void TearDown() override { fs::remove_all(dir); }

    // The handshake is written at once, so conversations get tshark's stream numbers in the order
    // of these calls: the first is stream 0. Holding them by pointer keeps the returned references
    // valid while the vector grows.
    Conversation& conversation() {
        conversations.push_back(std::make_unique<Conversation>(recording, recording.next_client_port()));
        conversations.back()->open();
        return *conversations.back();
    }
    static void send(Conversation& c, bool from_client, const Bytes& b) { c.data(from_client, b.data(), b.size()); }
    // A reply of zeros behind marker and code. The length must be at least 2, and 8 or more for
    // get_version, whose version goes into bytes 4 to 7, low byte first.
    static Bytes reply(std::uint8_t code, std::size_t length, std::uint32_t version = 0) {
        Bytes r(length, 0);
        r[0] = 0x55;
        r[1] = code;
        if (code == command::get_version) {
            for (int i = 0; i < 4; ++i) r[4 + i] = static_cast<std::uint8_t>(version >> (8 * i));
        }
        return r;
    }
    // For one call per test, since it closes the recording. EXPECT is used because ASSERT can only
    // stand in a function that returns void.
    std::vector<Row> close_and_dissect() {
        for (auto& c : conversations) c->fin(true), c->fin(false);
        EXPECT_TRUE(recording.close());
        return dissect(path);
    }

    fs::path dir;
    std::string path;
    Recording recording;
    // Declared behind the recording and so destroyed before it, as the conversations are built on
    // it.
    std::vector<std::unique_ptr<Conversation>> conversations;
};

// Sends the same kinds of request in three streams, notes the library's lengths for each, and
// compares them with what the dissector read out of the capture.
TEST_F(Dissector, FramesWithTheLibrarysLengthsForEveryCommandAndVersion) {
    // Per stream: no version yet, 2.0.0, 1.3.1 (download with and without
    // the 3 extra bytes; streamed blocks only after 1.3.1).
    const std::uint32_t versions[] = {0, 0x00000002, 0x00010301};
    std::map<int, std::vector<std::pair<int, int>>> expected;  // stream: (send, reply) of each request
    // The fixed seed gives the same requests on each run, so a failure can be repeated.
    std::mt19937 random(7);
    for (int stream = 0; stream < 3; ++stream) {
        Conversation& c = conversation();
        const std::uint32_t version = versions[stream];
        // The first stream skips this and stays without a version. In the others the exchange is a
        // request like those that follow, so it is expected too.
        if (version != 0) {
            send(c, true, {0x55, 0x01, 0x00});
            send(c, false, reply(0x01, 15, version));
            expected[stream].push_back({3, 15});
        }
        // The low byte is the major version: 0x00010301 gives 1, 0x00000002 gives 2.
        const LengthContext context{static_cast<std::int8_t>(version & 0xFF), false};
        for (const CommandInfo& row : command_table()) {
            for (int sample = 0; sample < 12; ++sample) {
                // Larger than the longest request, so the bytes sent below can be cut from it
                // whatever length comes out.
                Bytes head(static_cast<std::size_t>(max_send_length) + 16, 0);
                head[0] = 0x55;
                head[1] = row.code;
                // Small counts, so that every rule gives lengths in bounds.
                for (int i = 2; i < 40; ++i) head[i] = static_cast<std::uint8_t>(random() % (i % 4 == 1 ? 4 : 2));
                std::int32_t s = 0, r = 0;
                // A head that the library refuses, or whose request is over 4000 bytes, is left
                // out of the capture and of the expectation alike, so the two lists stay in step.
                if (compute_lengths(head.data(), context, s, r) != LengthResult::ok || s > 4000) continue;
                // Makes the block a first or a last one. A middle block gets no reply, and the
                // reply sent below would then not fit. The lengths are already taken, so this
                // relies on byte 6 having no part in them.
                if (row.code == command::download_application) head[6] = sample % 2 == 0 ? 0xAA : 0x55;
                send(c, true, Bytes(head.begin(), head.begin() + s));
                // If the row is get_version, its reply repeats the stream's own version, so the
                // rules do not change halfway. In the first stream that is 0, which still means no
                // version.
                send(c, false, reply(row.code, static_cast<std::size_t>(r), version));
                expected[stream].push_back({s, r});
            }
        }
    }
    const std::vector<Row> rows = close_and_dissect();
    std::map<int, std::vector<std::pair<int, int>>> got;
    for (const Row& row : rows) {
        EXPECT_TRUE(row.bad.empty()) << "stream " << row.stream << ", " << row.command << ": " << row.bad;
        // Replies are passed over here: the expected pairs are noted once per request.
        if (row.request()) got[row.stream].push_back({std::stoi(row.send), std::stoi(row.reply)});
    }
    for (int stream = 0; stream < 3; ++stream) {
        // Guards against a comparison that succeeds because nearly every sample was skipped.
        EXPECT_GT(expected[stream].size(), 100u);
        EXPECT_EQ(got[stream], expected[stream]) << "stream " << stream;
        // Names the first difference and stops there: one wrong length shifts the requests behind
        // it, so later differences say little. The smaller size keeps both indexes in range.
        for (std::size_t i = 0; i < std::min(got[stream].size(), expected[stream].size()); ++i) {
            if (got[stream][i] == expected[stream][i]) continue;
            ADD_FAILURE() << "stream " << stream << ", request " << i << ": framed as send " << got[stream][i].first
                          << ", reply " << got[stream][i].second << "; the library's lengths are send "
                          << expected[stream][i].first << ", reply " << expected[stream][i].second;
            break;
        }
    }
}

// One conversation for each way a reply can fail to fit, and one good download. The streams are
// numbered 0 to 4 in the order they are opened.
TEST_F(Dissector, RepliesThatDoNotFitTheirRequestAreMarked) {
    const Bytes version{0x55, 0x01, 0x00};
    Conversation& wrong_code = conversation();
    send(wrong_code, true, version);
    // The right length for get_version, but the code of read_memory.
    send(wrong_code, false, reply(0x32, 15));
    Conversation& wrong_marker = conversation();
    send(wrong_marker, true, version);
    Bytes r = reply(0x01, 15, 2);
    r[0] = 0x10;
    send(wrong_marker, false, r);
    Conversation& short_reply = conversation();
    send(short_reply, true, version);
    const Bytes whole = reply(0x01, 15, 2);
    // Five of the 15 bytes, and then the client goes on with another request. The rest of the
    // reply does not come.
    send(short_reply, false, Bytes(whole.begin(), whole.begin() + 5));
    send(short_reply, true, version);
    Conversation& long_reply = conversation();
    send(long_reply, true, version);
    Bytes longer = reply(0x01, 15, 2);
    // 18 bytes where 15 are due: the first 15 are a good reply, the last three belong to nothing.
    longer.insert(longer.end(), {1, 2, 3});
    send(long_reply, false, longer);
    Conversation& streamed = conversation();  // a good download after a version 2 reply
    send(streamed, true, version);
    send(streamed, false, reply(0x01, 15, 2));
    Bytes block(20, 0);
    block[0] = 0x55, block[1] = 0xD3, block[6] = 0xAA, block[12] = 4;
    send(streamed, true, block);
    send(streamed, false, reply(0xD3, 6));
    // The middle block is followed by the next one without a reply between them, and that must not
    // count as a fault.
    block[6] = 0x00;
    send(streamed, true, block);
    block[6] = 0x55;
    send(streamed, true, block);
    send(streamed, false, reply(0xD3, 6));
    send(streamed, true, {0x01});

    std::map<int, std::vector<std::string>> bad, commands, no_reply;
    for (const Row& row : close_and_dissect()) {
        if (!row.bad.empty()) bad[row.stream].push_back(row.bad);
        if (row.request()) commands[row.stream].push_back(row.command);
        if (!row.no_reply.empty()) no_reply[row.stream].push_back(row.no_reply);
    }
    // The whole list is compared, so a second complaint in the same stream would fail as well.
    EXPECT_EQ(bad[0], std::vector<std::string>{"code 0x32 where the request's is 0x01"});
    EXPECT_EQ(bad[1], std::vector<std::string>{"marker 0x10 is not a frame marker (0x55 to 0x64)"});
    // Stops the test before the first element is read from an empty list.
    ASSERT_EQ(bad[2].size(), 1u);
    // Searched in two parts, because the frame number stands between them and is not fixed here.
    EXPECT_NE(bad[2][0].find("the reply to get_version in frame"), std::string::npos) << bad[2][0];
    EXPECT_NE(bad[2][0].find("ended after 5 of 15 bytes"), std::string::npos) << bad[2][0];
    EXPECT_EQ(bad[3], std::vector<std::string>{"bytes past the end of the reply to get_version (reply length 15)"});
    EXPECT_TRUE(bad[4].empty());
    EXPECT_EQ(commands[4], (std::vector<std::string>{"get_version", "Download application", "Download application",
                                                     "Download application", "disconnect byte"}));
    // Two requests of this stream go without a reply, the middle block and the disconnect byte.
    // The text is checked for the first.
    ASSERT_EQ(no_reply[4].size(), 2u);
    EXPECT_EQ(no_reply[4][0], "a block in the middle of a download: the probe sends no reply");
}

// Takes the first part by value, so the caller's bytes are not changed and can be used in several
// steps.
Bytes joined(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// The bytes from `from` up to but not including `to`. Without `to`, or with one past the end, the
// slice runs to the end. `from` must not be larger than the size.
Bytes slice(const Bytes& b, std::size_t from, std::size_t to = std::string::npos) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 to >= b.size() ? b.end() : b.begin() + static_cast<std::ptrdiff_t>(to));
}

// One segment of a case: which of the case's conversations, which side, and
// what the frame should show: "commands|reply_in|request_in", each link as
// the number of the case's step it points to.
struct Step {
    // Counted from 0 within the case. The test adds the number of conversations opened by earlier
    // cases.
    int conversation;
    bool from_client;
    Bytes bytes;
    // "read_memory|3|", for example: a read_memory request ends in this frame, its reply ends in
    // step 3 of the case, and the frame answers no request.
    std::string shows;
};
struct LinkCase {
    const char* name;
    int conversations;
    std::vector<Step> steps;
};

// Puts every case into one capture, has tshark read it twice, and compares the links in each frame
// with the step's own text.
TEST_F(Dissector, EachRequestAndItsReplyLinkToEachOther) {
    const Bytes version{0x55, 0x01, 0x00}, memory{0x55, 0x32, 0x00, 0x00, 0x10, 0x00, 0x00, 0x10, 0x00};
    const Bytes version_reply = reply(0x01, 15, 2), memory_reply = reply(0x32, 22);
    // Plain text that does not start with a frame marker. The probe sends the same 14 bytes back,
    // in pieces of 6 and 8.
    const std::string line = "/home/drovant\n";
    const Bytes service(line.begin(), line.end());
    const bool client = true, probe = false;
    // A request in pieces shows up where it ends, so its first piece expects "||". A reply in
    // pieces is named in each of them and links back from each. Replies go to the request with
    // their code and not to the oldest one open: a version reply passes over an unanswered read.
    const std::vector<LinkCase> cases = {
        {"several in one segment",
         1,
         {{0, client, joined(version, memory), "get_version,read_memory|1,1|"},
          {0, probe, joined(version_reply, memory_reply), "get_version,read_memory||0,0"}}},
        {"a request and its reply over several segments",
         1,
         {{0, client, slice(memory, 0, 4), "||"},
          {0, client, slice(memory, 4), "read_memory|3|"},
          {0, probe, slice(memory_reply, 0, 10), "read_memory||1"},
          {0, probe, slice(memory_reply, 10), "read_memory||1"}}},
        {"a reply that never comes",
         1,
         {{0, client, memory, "read_memory||"},
          {0, client, version, "get_version|2|"},
          {0, probe, version_reply, "get_version||1"}}},
        {"a late reply, then the next one",
         1,
         {{0, client, memory, "read_memory|2|"},
          {0, client, version, "get_version|2|"},
          {0, probe, joined(memory_reply, version_reply), "read_memory,get_version||0,1"}}},
        {"the rest of a reply cut short comes after the next request",
         1,
         {{0, client, memory, "read_memory|3|"},
          {0, probe, slice(memory_reply, 0, 5), "read_memory||0"},
          {0, client, version, "get_version|3|"},
          {0, probe, joined(slice(memory_reply, 5), version_reply), "read_memory,get_version||0,2"}}},
        {"two conversations at once",
         2,
         {{0, client, memory, "read_memory|3|"},
          {1, client, memory, "read_memory|2|"},
          {1, probe, memory_reply, "read_memory||1"},
          {0, probe, memory_reply, "read_memory||0"}}},
        {"a serial line",
         1,
         {{0, client, {0x1B}, "connect byte||"},
          {0, client, version, "get_version|2|"},
          {0, probe, version_reply, "get_version||1"},
          {0, client, service, "service line|5|"},
          {0, probe, slice(service, 0, 6), "service line||3"},
          {0, probe, slice(service, 6), "service line||3"},
          {0, client, {0x55, 0xF0, 0, 0, 0, 0, 0}, "set_connect|7|"},
          {0, probe, reply(0xF0, 5), "set_connect||6"},
          {0, client, {0x01}, "disconnect byte||"}}},
    };
    // Every step is one segment: the frames with a payload are the steps, in order.
    std::vector<std::pair<std::size_t, std::size_t>> steps;  // each frame's case and step
    for (std::size_t k = 0; k < cases.size(); ++k) {
        // The case's conversation 0 is the next one to be opened.
        const std::size_t first = conversations.size();
        for (int i = 0; i < cases[k].conversations; ++i) conversation();
        for (std::size_t i = 0; i < cases[k].steps.size(); ++i) {
            const Step& step = cases[k].steps[i];
            send(*conversations[first + static_cast<std::size_t>(step.conversation)], step.from_client, step.bytes);
            // Noted in the order of sending, so the position in this list is also the position
            // among the frames that carry data.
            steps.push_back({k, i});
        }
    }
    // Not close_and_dissect, because this test asks tshark for other fields, and twice.
    for (auto& c : conversations) c->fin(true), c->fin(false);
    ASSERT_TRUE(recording.close());

    // In one pass a request is shown before its reply has been seen: only the
    // reply links back then.
    for (const bool two_pass : {true, false}) {
        const auto rows = tshark_fields(path,
                                        "-e frame.number -e tcp.len -e frame.time_relative -e probelink.command"
                                        " -e probelink.reply_in -e probelink.request_in -e probelink.time",
                                        two_pass);
        std::map<std::string, std::size_t> step_of;  // frame number: index into steps
        std::map<std::string, double> time_of;
        std::vector<std::vector<std::string>> frames;
        for (std::vector<std::string> f : rows) {
            f.resize(7);
            // Handshake packets and FINs carry no data and are no steps.
            if (f[1].empty() || f[1] == "0") continue;
            // The index this frame is about to get in the list.
            step_of[f[0]] = frames.size();
            time_of[f[0]] = std::stod(f[2]);
            frames.push_back(f);
        }
        // From here on frame i is taken to be step i. With one frame more or less, the lookups
        // below would pair the wrong ones or run past the end.
        ASSERT_EQ(frames.size(), steps.size());
        // A list of frame numbers as the case's step numbers.
        const auto as_steps = [&](const std::string& list, std::size_t first) {
            std::string out;
            std::stringstream in(list);
            for (std::string frame; std::getline(in, frame, ',');) {
                if (!out.empty()) out += ",";
                // A frame that is no step is written out as "frame" and its number, so that a link
                // to a handshake shows up in the failure. A link into an earlier case wraps to a
                // huge number and fails too.
                out += step_of.count(frame) ? std::to_string(step_of[frame] - first) : "frame " + frame;
            }
            return out;
        };
        std::vector<std::vector<std::string>> got(cases.size()), expected(cases.size());
        for (std::size_t i = 0; i < frames.size(); ++i) {
            const auto [k, s] = steps[i];
            const std::vector<std::string>& f = frames[i];
            // A case's steps lie together, so going back by the step's own number gives the
            // position of its step 0.
            const std::size_t first = i - s;
            got[k].push_back(f[3] + "|" + as_steps(f[4], first) + "|" + as_steps(f[5], first));
            std::string shows = cases[k].steps[s].shows;
            if (!two_pass) {
                const std::size_t bar = shows.find('|');
                // Cuts out the text between the two bars: "read_memory|3|" becomes
                // "read_memory||". Links back to a request stay as they are.
                shows.erase(bar + 1, shows.find('|', bar + 1) - bar - 1);
            }
            expected[k].push_back(shows);
            // The response time, on the frame where a reply ends: from the
            // frame where its request ends.
            std::stringstream times(f[6]), requests(f[5]);
            std::string time, request;
            // Pairs the first time with the first request, and so on. A frame where no reply ends
            // has no time, so the loop does nothing for it although it may name a request.
            while (std::getline(times, time, ',') && std::getline(requests, request, ',')) {
                // A difference of up to a microsecond is allowed, as the times are read back from
                // decimal text.
                EXPECT_NEAR(std::stod(time), time_of[f[0]] - time_of[request], 1e-6) << cases[k].name;
            }
        }
        // Compared case by case, so that a failure names its case and the number of passes.
        for (std::size_t k = 0; k < cases.size(); ++k) {
            EXPECT_EQ(got[k], expected[k]) << cases[k].name << (two_pass ? ", two passes" : ", one pass");
        }
    }
}

}  // namespace
}  // namespace probelink::capture
