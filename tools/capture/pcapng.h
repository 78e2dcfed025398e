// The capture file: pcapng with the few blocks a probe session needs. The
// writer makes one section (its header with comment lines), one interface of
// raw IPv4 packets with nanosecond times, and one enhanced packet block per
// packet. The reader takes any little- or big-endian pcapng file, keeps the
// packets of raw-IPv4 and Ethernet interfaces and skips the blocks it does
// not need; a damaged or foreign file gives a reason, never a crash.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace probelink::capture {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t linktype_ethernet = 1;
inline constexpr std::uint16_t linktype_raw = 101;  // an IPv4 or IPv6 packet, no link header

// Writes a capture file. Every write goes through a large buffer of the C
// library, so that recording costs the forwarding almost nothing; flush()
// pushes it to the file. Not thread-safe: the recorder holds a lock.
class PcapngWriter {
public:
    PcapngWriter() = default;
    ~PcapngWriter() { close(); }
    PcapngWriter(const PcapngWriter&) = delete;
    PcapngWriter& operator=(const PcapngWriter&) = delete;

    // What open() does with a file already at the path.
    enum class Mode {
        replace,     // it is replaced
        create_new,  // it is left as it is, and open() fails (made exclusively: never a file made meanwhile)
        append,      // it is added to (a capture this writer made): its header stays, new packets go at its end
    };
    // Creates `path` and writes the section header, whose comments are
    // `comments` (one option each), and one raw-IPv4 interface named
    // `interface_name`; flushes them. False, with a reason in `error`, when
    // the file cannot be made or written, or is there and `mode` keeps it.
    bool open(const std::string& path, const std::vector<std::string>& comments, const std::string& interface_name,
              std::string& error, Mode mode = Mode::replace);
    // One packet at `time_ns` (nanoseconds since 1970), with an optional
    // comment: the bytes of `packet` followed by `tail_count` bytes at `tail`.
    void write_packet(std::uint64_t time_ns, const Bytes& packet, const std::string& comment = {},
                      const std::uint8_t* tail = nullptr, std::size_t tail_count = 0);
    // False when a write has failed since the file was opened.
    bool flush();
    // Flushes and closes; false when a write failed.
    bool close();
    bool failed() const { return failed_; }

private:
    void put(const Bytes& block);
    void put(const std::uint8_t* bytes, std::size_t count);
    std::FILE* file_ = nullptr;
    bool failed_ = false;
};

struct CapturedPacket {
    std::uint16_t linktype = 0;
    std::uint64_t time_ns = 0;  // since 1970
    Bytes data;                 // the captured bytes, the link header included
};

struct CaptureFile {
    std::vector<std::string> comments;  // of the first section header
    std::vector<CapturedPacket> packets;
    int other_linktype_packets = 0;  // packets of interfaces whose link type is neither raw nor Ethernet
    std::size_t blocks = 0;          // whole blocks read
    // Empty when the file ends at the end of a block. Otherwise the file ends
    // inside a block (a recorder that was killed): where, and that the
    // blocks before it are read.
    std::string cut_short;
};

// Reads a whole pcapng file held in memory. False, with a reason that says
// where the file goes wrong, when it is not pcapng or is damaged. A file that
// ends inside a block after its first section header (a recording that never
// ended) is read up to that block, with `cut_short` saying so: the block cut
// off is reported, not guessed at.
bool read_pcapng(const std::uint8_t* bytes, std::size_t size, CaptureFile& file, std::string& error);
// The same from a file; the reason names the file.
bool read_pcapng_file(const std::string& path, CaptureFile& file, std::string& error);

}  // namespace probelink::capture
