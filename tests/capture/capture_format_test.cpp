// The capture format: the pcapng file, the TCP conversation written into it
// and read back, and a conversation framed into requests and replies.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "pcapng.h"
#include "session.h"
#include "tcp_stream.h"

namespace probelink::capture {
namespace {

namespace fs = std::filesystem;

// A file name in a directory of the test's own, removed at its end.
class CaptureFileTest : public ::testing::Test {
protected:
    // The directory is named after the running test, so tests of this fixture do not share files.
    // Removing it first drops what an aborted run left behind.
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() / (std::string("probelink-capture-") + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const char* name) const { return (dir / name).string(); }

    // Reads in binary, so that no byte is translated on the way. A file that cannot be opened
    // gives an empty result, not an error.
    static Bytes bytes_of(const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    fs::path dir;
};

// A conversation of the demo's kind: a version request, a read, a reply in
// two pieces, both FINs.
void record_demo(Recording& r) {
    // In the calls on the conversation, true stands for the client's side and false for the
    // probe's.
    Conversation c(r, r.next_client_port());
    c.open("opened");
    const Bytes version{0x55, 0x01, 0x00};
    // Bytes 4 to 7 hold the version, here 2, 0, 0, 0: major version 2, which sets the length of
    // the single_step below.
    const Bytes version_reply{0x55, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 1, 2, 3, 4, 5, 6, 7};
    c.data(true, version.data(), version.size());
    // The cut after 4 bytes puts the whole version into the second piece, so a reader has to join
    // the pieces before it can find it.
    c.data(false, version_reply.data(), 4);
    c.data(false, version_reply.data() + 4, version_reply.size() - 4);
    const Bytes step{0x55, 0x25, 0x00, 0x00, 0x00};  // 5 bytes from a probe of major version 2
    c.data(true, step.data(), step.size());
    const Bytes step_reply{0x55, 0x25, 0x00, 0x00, 0xDB};
    c.data(false, step_reply.data(), step_reply.size());
    // A request of one byte without the 0x55 marker: framing has to know it by its value.
    const Bytes close{0x01};
    c.data(true, close.data(), close.size());
    c.fin(true);
    c.fin(false, "closed");
}

// Follows one recording up through the three readers: packets of the file, events of the
// conversation, then requests and replies of the session.
TEST_F(CaptureFileTest, WhatIsWrittenIsReadBack) {
    Recording r;
    std::string error;
    ASSERT_TRUE(r.open(path("demo.pcapng"), {"first comment", "second"}, error)) << error;
    record_demo(r);
    ASSERT_TRUE(r.close());

    CaptureFile file;
    ASSERT_TRUE(read_pcapng_file(path("demo.pcapng"), file, error)) << error;
    EXPECT_EQ(file.comments, (std::vector<std::string>{"first comment", "second"}));
    ASSERT_EQ(file.packets.size(), 3u + 5u + 1u + 2u);  // handshake, data, close byte, two FINs
    // The comparison is strict: packets written right after each other must still not share a
    // time.
    for (std::size_t i = 1; i < file.packets.size(); ++i) {
        EXPECT_GT(file.packets[i].time_ns, file.packets[i - 1].time_ns) << "packet " << i;
    }
    for (const CapturedPacket& p : file.packets) {
        ASSERT_EQ(p.linktype, linktype_raw);
        // 20 bytes of IPv4 header and 20 of TCP header. The sums below index up to these offsets,
        // so a shorter packet has to stop the test here.
        ASSERT_GE(p.data.size(), 40u);
        // The IPv4 header's checksum: its words sum to 0xFFFF.
        std::uint32_t sum = 0;
        // The stored checksum is one of the ten words. It is the complement of the sum of the
        // others, so the total comes to 0xFFFF once the carries above 16 bits are added back in.
        for (int k = 0; k < 20; k += 2) sum += p.data[k] << 8 | p.data[k + 1];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        EXPECT_EQ(sum, 0xFFFFu);
        // The TCP checksum, over the pseudo-header and the segment.
        const std::size_t tcp_length = p.data.size() - 20;
        // The pseudo-header: 6 is the protocol number of TCP, then the segment's length, then both
        // addresses from bytes 12 to 19 of the IPv4 header.
        sum = 6 + static_cast<std::uint32_t>(tcp_length);
        for (int k = 12; k < 20; k += 2) sum += p.data[k] << 8 | p.data[k + 1];
        for (std::size_t k = 20; k < p.data.size(); k += 2) {
            // A segment of odd length is summed as if a zero byte followed it: a lone last byte
            // 0x01 counts as 0x0100.
            sum += p.data[k] << 8 | (k + 1 < p.data.size() ? p.data[k + 1] : 0);
        }
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        EXPECT_EQ(sum, 0xFFFFu) << "the TCP checksum";
    }

    std::vector<StreamConversation> conversations;
    ASSERT_TRUE(read_conversations(file, conversations, error)) << error;
    ASSERT_EQ(conversations.size(), 1u);
    EXPECT_EQ(conversations[0].client, "192.0.2.1:50000");
    EXPECT_EQ(conversations[0].server, "192.0.2.2:700");
    const auto& events = conversations[0].events;
    // Two fewer than the packets: the three packets of the handshake become one open event.
    ASSERT_EQ(events.size(), 1u + 5u + 1u + 2u);
    EXPECT_EQ(events.front().kind, StreamEvent::Kind::open);
    EXPECT_EQ(events[events.size() - 2].kind, StreamEvent::Kind::fin);
    // The order of the two FINs survives: the client's comes first, the probe's last.
    EXPECT_TRUE(events[events.size() - 2].from_client);
    EXPECT_FALSE(events.back().from_client);

    const Session s = session_of(conversations[0]);
    ASSERT_EQ(s.exchanges.size(), 3u);
    EXPECT_EQ(request_name(s.exchanges[0].request), "get_version");
    EXPECT_EQ(s.exchanges[0].reply.size(), 2u) << "the reply's two pieces, each with its time";
    // The pieces of 4 and 11 bytes joined.
    EXPECT_EQ(s.exchanges[0].reply_bytes().size(), 15u);
    EXPECT_EQ(s.exchanges[1].request.size(), 5u) << "single_step's length follows the recorded version";
    EXPECT_EQ(request_name(s.exchanges[2].request), "disconnect byte");
    EXPECT_TRUE(s.exchanges[2].reply.empty());
    EXPECT_EQ(s.end, Session::End::by_front_end);
}

// Every proper prefix of a capture, as a recorder that was killed leaves
// one: inside its first section header it is refused; after it, the blocks
// it holds whole are read, and a block cut off is reported with its offset.
TEST_F(CaptureFileTest, ACaptureCutAnywhereIsReadAsFarAsItsBlocksAreWhole) {
    // The test cuts the bytes in memory, at every length short of the whole, and compares what is
    // read with the uncut capture.
    Recording r;
    std::string error;
    ASSERT_TRUE(r.open(path("demo.pcapng"), {"cut"}, error)) << error;
    record_demo(r);
    ASSERT_TRUE(r.close());
    const Bytes whole = bytes_of(path("demo.pcapng"));
    CaptureFile full;
    ASSERT_TRUE(read_pcapng(whole.data(), whole.size(), full, error));
    // The uncut file must not count as cut short, or the comparisons below would prove nothing.
    ASSERT_TRUE(full.cut_short.empty());
    // Where each block ends, and the packets before each end.
    std::vector<std::size_t> ends;
    // A block's total length stands 4 bytes into it, low byte first, and covers the whole block,
    // so adding it leads to the next block. The top byte is left out, which holds for blocks under
    // 16 MiB.
    for (std::size_t at = 0; at < whole.size();) {
        at += std::size_t{whole[at + 4]} | std::size_t{whole[at + 5]} << 8 | std::size_t{whole[at + 6]} << 16;
        ends.push_back(at);
    }
    // The walk has to land exactly on the end of the file and count the same blocks as the reader.
    // Otherwise the expectations below would rest on wrong ends.
    ASSERT_EQ(ends.back(), whole.size());
    ASSERT_EQ(ends.size(), full.blocks);

    for (std::size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n));
        CaptureFile file;
        // The string is shared by all rounds. Without this, a message from an earlier round could
        // satisfy the check that a refusal gives a reason.
        error.clear();
        const bool read = read_pcapng(cut.data(), cut.size(), file, error);
        // A cut exactly at ends[0] is not refused: the section header is whole then, and the file
        // reads as one without packets.
        if (n < ends[0]) {
            EXPECT_FALSE(read);
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_TRUE(read) << error;
        // upper_bound finds the first end beyond n, so its index is the number of blocks that are
        // whole. With ends at 100, 150 and 200, n = 150 gives 2 and n = 149 gives 1. It is at
        // least 1 here, as n has reached ends[0].
        const std::size_t blocks =
            static_cast<std::size_t>(std::upper_bound(ends.begin(), ends.end(), n) - ends.begin());
        EXPECT_EQ(file.blocks, blocks);
        // With the section header alone, blocks - 2 would wrap around, being unsigned, so that
        // case is set to 0 by hand.
        EXPECT_EQ(file.packets.size(), blocks < 2 ? 0 : blocks - 2) << "a section header and an interface first";
        // This holds from the first whole block on, so the comments have to come out of the
        // section header.
        EXPECT_EQ(file.comments, full.comments);
        // A cut between two blocks cannot be told from a shorter capture that was closed properly,
        // so nothing is reported for it.
        const bool at_boundary = n == ends[blocks - 1];
        if (at_boundary) {
            EXPECT_TRUE(file.cut_short.empty()) << file.cut_short;
        } else {
            // The offset reported is where the broken block starts, which is the end of the last
            // whole one, not the place of the cut.
            EXPECT_NE(file.cut_short.find("ends inside a block at byte " + std::to_string(ends[blocks - 1])),
                      std::string::npos)
                << file.cut_short;
            EXPECT_NE(file.cut_short.find("the " + std::to_string(blocks) + " blocks before it are read"),
                      std::string::npos)
                << file.cut_short;
        }
    }
}

// What the writer does with a file already at its path, for each mode: a
// new file only is never made over one that is there.
TEST_F(CaptureFileTest, AnExistingFileIsReplacedKeptOrAddedToAsTheModeSays) {
    // One mode, and what opening with it must do to a file that is already there.
    struct Row {
        PcapngWriter::Mode mode;
        bool opens;
        bool kept;  // the old bytes are still at the start of the file
    };
    const Row rows[] = {
        {PcapngWriter::Mode::replace, true, false},
        {PcapngWriter::Mode::create_new, false, true},
        {PcapngWriter::Mode::append, true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.mode));
        const std::string file = path("there.pcapng");
        {
            Recording old;
            std::string error;
            ASSERT_TRUE(old.open(file, {"old"}, error)) << error;
            record_demo(old);
            ASSERT_TRUE(old.close());
        }
        // Taken after the old recording is closed, as the measure for what the mode leaves of it.
        const Bytes before = bytes_of(file);
        PcapngWriter w;
        std::string error;
        EXPECT_EQ(w.open(file, {"new"}, "x", error, row.mode), row.opens) << error;
        if (!row.opens) {
            EXPECT_NE(error.find("is there already"), std::string::npos) << error;
        }
        // These two calls are also made after a refused open. They must then leave the file alone,
        // and close still returns true.
        w.write_packet(1, Bytes{0x45, 0, 0, 20});
        EXPECT_TRUE(w.close());
        const Bytes after = bytes_of(file);
        // The size is compared first, because std::equal reads as many bytes from the new content
        // as the old one has. The comment texts differ, so a replaced file cannot begin with the
        // old bytes.
        EXPECT_EQ(after.size() >= before.size() && std::equal(before.begin(), before.end(), after.begin()), row.kept);
        // The check above looks at the start alone. After a refused open the file must not have
        // grown either.
        if (!row.opens) {
            EXPECT_EQ(after, before);
        }
        // Lets the next row start from a file of its own making, whatever this row's mode did.
        fs::remove(file);
    }
    // A new file where nothing is: made.
    PcapngWriter w;
    std::string error;
    // The file gets no packet, yet must still read back as a capture.
    EXPECT_TRUE(w.open(path("new.pcapng"), {"new"}, "x", error, PcapngWriter::Mode::create_new)) << error;
    EXPECT_TRUE(w.close());
    CaptureFile file;
    EXPECT_TRUE(read_pcapng_file(path("new.pcapng"), file, error)) << error;
}

TEST(CaptureReader, ForeignAndDamagedFilesGiveAReason) {
    // The reason is a fragment that the reader's message has to contain, not the whole message.
    struct Row {
        const char* what;
        Bytes bytes;
        const char* reason;
    };
    // A section header of 28 bytes, the length standing at both its ends. The damaged cases below
    // start from it and each go wrong in one place.
    const Bytes shb_head{0x0A, 0x0D, 0x0D, 0x0A, 28,   0,    0,    0,    0x4D, 0x3C, 0x2B, 0x1A, 1, 0,
                         0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 28,   0,    0, 0};
    Bytes wrong_magic = shb_head;
    // Byte 8 is the first of the byte-order magic. With 0x11 there, it matches neither byte order.
    wrong_magic[8] = 0x11;
    Bytes lengths_differ = shb_head;
    // Byte 24 starts the length at the block's end: 28 in front, now 32 behind.
    lengths_differ[24] = 32;
    Bytes packet_without_interface = shb_head;
    // An empty packet of interface 0. Put straight behind the section header, it names an
    // interface that no block has described.
    const Bytes epb{6, 0, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0};
    packet_without_interface.insert(packet_without_interface.end(), epb.begin(), epb.end());
    Bytes packet_too_long = shb_head;
    // Describes interface 0, so that the packet behind it gets past the interface check and fails
    // on its length.
    const Bytes idb{1, 0, 0, 0, 20, 0, 0, 0, 101, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0};
    packet_too_long.insert(packet_too_long.end(), idb.begin(), idb.end());
    Bytes long_epb = epb;
    // The block is 32 bytes long, all taken by its fixed fields, so there is no room for even one
    // of the 200 bytes claimed.
    long_epb[20] = 200;  // captured length past the block
    packet_too_long.insert(packet_too_long.end(), long_epb.begin(), long_epb.end());
    const std::string text = "# probelink\nA text file, not a capture.\n";
    const Row rows[] = {
        {"empty", {}, "not a pcapng file"},
        {"text", Bytes(text.begin(), text.end()), "not a pcapng file"},
        {"classic pcap", {0xD4, 0xC3, 0xB2, 0xA1, 2, 0, 4, 0}, "not a pcapng file"},
        {"wrong byte-order magic", wrong_magic, "byte-order magic"},
        {"lengths differ", lengths_differ, "lengths differ"},
        {"packet of no interface", packet_without_interface, "does not describe"},
        {"packet longer than its block", packet_too_long, "longer than its block"},
    };
    for (const Row& row : rows) {
        CaptureFile file;
        std::string error;
        EXPECT_FALSE(read_pcapng(row.bytes.data(), row.bytes.size(), file, error)) << row.what;
        EXPECT_NE(error.find(row.reason), std::string::npos) << row.what << ": " << error;
    }
}

// A section in the other byte order, with microsecond times: read the same.
TEST(CaptureReader, ABigEndianSectionIsRead) {
    // The magic comes after the block's length, so the reader has to look ahead to it before using
    // that length: 0, 0, 0, 28 taken low byte first would be far too large.
    const Bytes file_bytes{
        0x0A, 0x0D, 0x0D, 0x0A, 0,    0,    0,    28,   0x1A, 0x2B, 0x3C, 0x4D, 0, 1, 0, 0,  // SHB, big-endian
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0,    0,    0,    28,                //
        0,    0,    0,    1,    0,    0,    0,    20,   0,    101,  0,    0,    0, 0, 0, 0,
        0,    0,    0,    20,  // IDB, raw
        0,    0,    0,    6,    0,    0,    0,    36,   0,    0,    0,    0,    0, 0, 0, 0,
        0,    0,    0,    7,                                                                  // EPB: time 7 µs
        0,    0,    0,    4,    0,    0,    0,    4,    0x45, 0,    0,    4,    0, 0, 0, 36,  // 4 bytes of data
    };
    CaptureFile file;
    std::string error;
    ASSERT_TRUE(read_pcapng(file_bytes.data(), file_bytes.size(), file, error)) << error;
    ASSERT_EQ(file.packets.size(), 1u);
    // The interface block has no option for the time resolution, so the format's default of
    // microseconds applies: 7 becomes 7000 ns.
    EXPECT_EQ(file.packets[0].time_ns, 7000u);
    // Packet data is not turned around with the block's own fields.
    EXPECT_EQ(file.packets[0].data, (Bytes{0x45, 0, 0, 4}));
}

// Segments made by hand: a retransmission is taken once, a gap is refused.
TEST(TcpStream, RetransmittedBytesAreTakenOnceAndAGapIsRefused) {
    // Builds an IPv4 and a TCP header of 20 bytes each, without options. The checksums stay zero,
    // and the reader is expected to take the packets all the same.
    auto segment = [](std::uint32_t seq, std::uint8_t flags, Bytes payload) {
        Bytes p(40, 0);
        p[0] = 0x45;
        // The total length covers both headers and the payload, and is stored high byte first like
        // the other network fields.
        const std::size_t total = 40 + payload.size();
        p[2] = static_cast<std::uint8_t>(total >> 8);
        p[3] = static_cast<std::uint8_t>(total);
        p[9] = 6;
        p[12] = 10, p[15] = 1;  // 10.0.0.1 -> 10.0.0.2:700
        p[16] = 10, p[19] = 2;
        p[20] = 0xC0, p[21] = 0x00;  // port 49152
        p[22] = 0x02, p[23] = 0xBC;  // port 700
        // Sequence number, high byte first: i = 0 shifts by 24, i = 3 by 0.
        for (int i = 0; i < 4; ++i) p[24 + i] = static_cast<std::uint8_t>(seq >> (24 - 8 * i));
        // The TCP header's length in words of 4 bytes, in the upper half of the byte: 5 words are
        // 20 bytes.
        p[32] = 5 << 4;
        p[33] = flags;
        p.insert(p.end(), payload.begin(), payload.end());
        return CapturedPacket{linktype_raw, 0, p};
    };
    CaptureFile file;
    // The SYN (0x02) at 99 uses up one sequence number, so data starts at 100. The third segment
    // repeats bytes 100 and 101 and brings one new byte, at 102.
    file.packets = {segment(99, 0x02, {}), segment(100, 0x18, {0x55, 0x01}), segment(100, 0x18, {0x55, 0x01, 0x00})};
    std::vector<StreamConversation> conversations;
    std::string error;
    ASSERT_TRUE(read_conversations(file, conversations, error)) << error;
    ASSERT_EQ(conversations.size(), 1u);
    Bytes stream;
    for (const StreamEvent& e : conversations[0].events) stream.insert(stream.end(), e.bytes.begin(), e.bytes.end());
    EXPECT_EQ(stream, (Bytes{0x55, 0x01, 0x00}));

    // The stream has reached 103, so a segment at 110 leaves bytes 103 to 109 open, the 7 that the
    // message names.
    file.packets.push_back(segment(110, 0x18, {0x55}));
    conversations.clear();
    EXPECT_FALSE(read_conversations(file, conversations, error));
    EXPECT_NE(error.find("7 bytes of the stream from 10.0.0.1:49152 are missing"), std::string::npos) << error;
}

// Framing: the version decides lengths; streamed download blocks get no
// reply; a request the probe answers before it is whole ends there.
TEST(SessionFraming, RequestsFollowTheRulesAndTheRecordedVersion) {
    // The events are put together by hand, without packets, an open event or a FIN, and all with
    // time 0: framing alone is tested.
    StreamConversation c;
    auto from_client = [&](Bytes b) { c.events.push_back({StreamEvent::Kind::data, true, 0, std::move(b)}); };
    auto from_probe = [&](Bytes b) { c.events.push_back({StreamEvent::Kind::data, false, 0, std::move(b)}); };
    from_client({0x55, 0x25, 0x00});  // single_step before any version: 3 bytes
    from_probe({0x55, 0x25, 0x00, 0x00, 0xDB});
    from_client({0x55, 0x01, 0x00});
    from_probe({0x55, 0x01, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0});  // version 2.0.0
    from_client({0x55, 0x25, 0x00, 0x00, 0x00});                                        // now 5 bytes
    from_probe({0x55, 0x25, 0x00, 0x00, 0xDB});
    // Byte 6 tells a block's place in the download: 0xAA for the first, 0 in the middle, 0x55 for
    // the last.
    Bytes first(20, 0);  // a download: the first block and the last are answered, the middle one not
    first[0] = 0x55, first[1] = 0xD3, first[6] = 0xAA, first[12] = 4;
    Bytes middle = first, last = first;
    middle[6] = 0;
    last[6] = 0x55;
    from_client(first);
    from_probe({0x55, 0xD3, 0x00, 0x00, 0x0D, 0x20});
    // Two requests in a row with no reply between them: they can be parted by their computed
    // length alone.
    from_client(middle);
    from_client(last);
    from_probe({0x55, 0xD3, 0x00, 0x00, 0x0D, 0x20});
    // The whole request would be 9 bytes. The reply ends it at 4, so the missing 5 are not taken
    // from what the client sends next.
    from_client({0x55, 0x32, 0x00, 0x00});  // a read cut short, answered anyway
    from_probe({0x55, 0x32, 0x01, 0x00, 0x00});
    // The first byte is a request by itself. The marker behind it has no code to go with it and
    // stays unframed.
    from_client({0x01, 0x55});

    const Session s = session_of(c);
    ASSERT_EQ(s.exchanges.size(), 8u);
    // The first and third entries are the same command, 3 bytes before the version reply and 5
    // after it.
    const std::size_t lengths[] = {3, 3, 5, 20, 20, 20, 4, 1};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(s.exchanges[i].request.size(), lengths[i]) << i;
    EXPECT_TRUE(s.exchanges[4].reply.empty()) << "a block in the middle of a download";
    EXPECT_EQ(s.exchanges[5].reply.size(), 1u);
    EXPECT_EQ(request_name(s.exchanges[6].request), "read_memory");
    EXPECT_EQ(s.exchanges[6].reply_bytes().size(), 5u);
    EXPECT_EQ(s.unframed_tail, (Bytes{0x55})) << "after the disconnect byte";
    // The disconnect byte does not end a session by itself: without a FIN it still counts as open.
    EXPECT_EQ(s.end, Session::End::open);
}

}  // namespace
}  // namespace probelink::capture
