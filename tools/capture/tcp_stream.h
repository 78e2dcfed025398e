// A probe session as TCP segments of one conversation per connection, and
// back. The writer side makes IPv4 and TCP headers with synthetic addresses
// (the front-end 192.0.2.1, the probe 192.0.2.2 port 700, a client port of its
// own for each connection) and true sequence numbers and checksums, so that a
// network analyser follows each stream as a real one; the reader side
// reassembles the two byte streams of each conversation again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pcapng.h"

namespace probelink::capture {

inline constexpr std::uint16_t probe_port = 700;

// What a packet carries after its headers, where it is not copied into
// them: `count` bytes at `bytes`, kept unchanged by their owner until a
// buffer handed over after them.
struct Payload {
    const std::uint8_t* bytes = nullptr;
    std::size_t count = 0;
};

// The capture of a whole run: the file, the times, the next client port.
// Packets are queued with their times under one lock, so that the file holds
// them in the order of their times, and a thread of its own writes them out:
// a slow disk never holds up the forwarding. That thread takes what has been
// queued every 2 ms while packets keep coming, and is woken only by the
// first packet after a quiet spell, so a packet costs the forwarding no
// wake-up. Every call may come from any thread.
class Recording {
public:
    Recording() = default;
    ~Recording() { close(); }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    // Creates the file with its header (`mode`: what becomes of a file there
    // already); false, with a reason, when it cannot be written. `direct`
    // writes each packet on the caller's thread instead (into the file's
    // buffer; flush() writes it out): for a recorder inside a library that
    // may be unloaded, which must leave no thread behind.
    bool open(const std::string& path, const std::vector<std::string>& comments, std::string& error,
              bool direct = false, PcapngWriter::Mode mode = PcapngWriter::Mode::replace);
    // Runs `make()` under the lock; `make` calls queue() with times from
    // now_locked().
    template <typename Make>
    void locked(Make make) {
        std::lock_guard<std::mutex> lock(mutex_);
        make();
    }
    // Nanoseconds since 1970 from a steady clock: times never fall and no two
    // are the same, for the tools that sort by them. Under the lock.
    std::uint64_t now_locked();
    // Under the lock: a packet that Conversation made, its headers in
    // `packet`, followed by `payload` (its TCP checksum is filled in when it
    // is written).
    void queue(std::uint64_t time_ns, Bytes packet, std::string comment = {}, Payload payload = {});
    // Under the lock: keeps `buffer`, which packets queued before point into,
    // until they are written, and gives back a buffer of the same size that
    // the writer has finished with (or a new one).
    void hand_over_locked(Bytes& buffer);
    std::uint16_t next_client_port();
    // Waits until every packet queued before the call is in the file
    // (packets queued meanwhile do not hold it up); false when a write failed.
    bool flush();
    bool close();

private:
    struct Queued {
        std::uint64_t time_ns = 0;
        Bytes packet;  // none for a handed-over buffer
        std::string comment;
        Payload payload;
        Bytes handed_over;
    };
    void write_out();
    void write(Queued& q);

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Queued> queue_;
    std::vector<Bytes> spares_;  // handed-over buffers, written out
    bool asleep_ = false;        // the writer waits until it is woken
    // Flushes asked for, and those the writer has done (it does them in order).
    std::uint64_t flush_asked_ = 0;
    std::uint64_t flush_done_ = 0;
    bool direct_ = false;
    bool ending_ = false;
    bool failed_ = false;
    std::thread writer_thread_;
    PcapngWriter writer_;  // used by the writer thread only, once open
    std::chrono::steady_clock::time_point start_;
    std::uint64_t start_ns_ = 0;
    std::uint64_t last_ns_ = 0;
    std::uint16_t next_port_ = 50000;
};

// One connection's segments, each stamped with the time of the call. Its two
// directions may be recorded from two threads.
class Conversation {
public:
    Conversation(Recording& recording, std::uint16_t client_port) : recording_(recording), port_(client_port) {}
    // The three-way handshake.
    void open(const std::string& comment = {});
    // A connect that the probe refused: the SYN and the probe's reset.
    void refused(const std::string& comment = {});
    // Data from one side, split into segments of at most max_segment bytes.
    void data(bool from_client, const std::uint8_t* bytes, std::size_t count);
    // The same for the first `count` bytes of `buffer`, which are not copied
    // where that saves time: then the packets point into `buffer`, which the
    // caller must leave as it is until it gives it to hand_over(), and true.
    bool data_in_place(bool from_client, const Bytes& buffer, std::size_t count);
    // Gives the recording a buffer that data_in_place() recorded from, to
    // keep until its packets are written; `buffer` becomes a spare of the
    // same size, for the next read.
    void hand_over(Bytes& buffer);
    void fin(bool from_client, const std::string& comment = {});
    void reset(bool from_client, const std::string& comment = {});

    static constexpr std::size_t max_segment = 65495;  // what fits in one IPv4 packet

private:
    void segment(bool from_client, std::uint8_t flags, const std::uint8_t* bytes, std::size_t count,
                 const std::string& comment, bool in_place = false);
    Recording& recording_;
    std::uint16_t port_;
    std::uint32_t next_seq_[2] = {0x10000000, 0x20000000};  // [0] the client's, [1] the probe's
};

// What one conversation read back holds, in the order of the capture.
struct StreamEvent {
    enum class Kind { open, data, fin, reset };
    Kind kind = Kind::data;
    bool from_client = true;
    std::uint64_t time_ns = 0;
    Bytes bytes;  // data only
};

struct StreamConversation {
    std::string client;  // address:port of each side, for messages
    std::string server;
    std::vector<StreamEvent> events;
};

// The TCP conversations of a capture, in the order they begin. The server
// side is the one a SYN went to; for a conversation whose start is not in
// the capture, the side on port 700. False, with a reason, for a capture with
// no conversation or one whose stream misses bytes (a gap in the sequence
// numbers); retransmitted bytes are taken once.
bool read_conversations(const CaptureFile& file, std::vector<StreamConversation>& conversations, std::string& error);

}  // namespace probelink::capture
