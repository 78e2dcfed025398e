/*
 * Writes and reads packet captures in the pcapng format. The writer's `open` starts a section with
 * a single interface or continues an existing file, and each `write_packet` then adds one block;
 * write errors gather in `failed_`, so a caller learns of them from `flush` or `close`. The reader
 * takes a whole file in memory and walks it block by block, in either byte order and over several
 * sections. It keeps damage (false, with `error`) apart from a recording that merely stops inside
 * a block (true, with `cut_short`).
 */
#include "pcapng.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace probelink::capture {
namespace {

// Its four bytes read the same in both directions, so this type can be recognised before the byte
// order of a section is known.
constexpr std::uint32_t section_header_block = 0x0A0D0D0A;
constexpr std::uint32_t interface_description_block = 0x00000001;
constexpr std::uint32_t simple_packet_block = 0x00000003;
constexpr std::uint32_t enhanced_packet_block = 0x00000006;
constexpr std::uint32_t byte_order_magic = 0x1A2B3C4D;
constexpr std::uint16_t opt_end = 0;
constexpr std::uint16_t opt_comment = 1;
constexpr std::uint16_t if_name = 2;
constexpr std::uint16_t if_tsresol = 9;
constexpr std::uint16_t shb_userappl = 4;
// `read_pcapng_file` loads the whole file into memory, and this bounds what it allocates.
constexpr std::size_t max_file_size = std::size_t{1} << 30;
// Packets collect in a buffer of this size before they reach the system, so a process that is
// killed can lose the last of them or leave a block half written.
constexpr std::size_t write_buffer_size = std::size_t{1} << 20;

// Low byte first whatever the machine: 0x1234 becomes 34 12. A default `Order` reads this back.
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Pads to the size of the whole buffer, not of the last value, so the buffer must have been a
// multiple of 4 before the current item. An option with 5 bytes of text takes 4 + 5 = 9 bytes and
// is filled up to 12.
void pad4(Bytes& b) {
    while (b.size() % 4 != 0) b.push_back(0);
}
// The length field counts the value without its padding. The end marker passes null with length 0,
// which adds the 4 header bytes alone.
void put_option(Bytes& b, std::uint16_t code, const std::uint8_t* value, std::size_t length) {
    put16(b, code);
    put16(b, static_cast<std::uint16_t>(length));
    b.insert(b.end(), value, value + length);
    pad4(b);
}
void put_option(Bytes& b, std::uint16_t code, const std::string& text) {
    // An option holds at most 65535 bytes; a longer comment is cut there.
    const std::size_t length = std::min<std::size_t>(text.size(), 0xFFFF);
    put_option(b, code, reinterpret_cast<const std::uint8_t*>(text.data()), length);
}
// A block of `type` around `body` (its body already padded to 4 bytes).
Bytes block(std::uint32_t type, const Bytes& body) {
    // The 12 bytes are the type and the two copies of the length, so a body of 28 bytes gives a
    // block of 40. The closing copy lets a file be walked backwards, and `read_pcapng` insists
    // that both agree.
    Bytes b;
    const std::uint32_t total = static_cast<std::uint32_t>(body.size() + 12);
    put32(b, type);
    put32(b, total);
    b.insert(b.end(), body.begin(), body.end());
    put32(b, total);
    return b;
}

// Reads the fields of one section in its own byte order.
struct Order {
    // Relative to little-endian, not to the machine: false reads the low byte first, true the high
    // byte first.
    bool swap = false;
    std::uint16_t u16(const std::uint8_t* p) const {
        return swap ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
    }
    std::uint32_t u32(const std::uint8_t* p) const {
        std::uint32_t v = 0;
        // Swapped, the bytes 00 00 00 1C give 28: for i = 0 the last byte, p[3], lands in the
        // lowest 8 bits.
        for (int i = 0; i < 4; ++i) v |= std::uint32_t{p[swap ? 3 - i : i]} << (8 * i);
        return v;
    }
};

struct Interface {
    std::uint16_t linktype = 0;
    // Units per second of its times (10^6 unless its options say otherwise);
    // 0 for a resolution too fine to turn into nanoseconds.
    std::uint64_t units_per_second = 1000000;
};

// The options from `p` to `end`, each handed to `take(code, value, length)`.
// False when an option runs past the end.
template <typename Take>
bool read_options(const Order& order, const std::uint8_t* p, const std::uint8_t* end, Take take) {
    // The end marker is not required: running out of bytes also ends the list, and a rest of fewer
    // than 4 bytes is ignored.
    while (end - p >= 4) {
        const std::uint16_t code = order.u16(p);
        const std::uint16_t length = order.u16(p + 2);
        p += 4;
        if (code == opt_end) return true;
        // Worked out in size_t so that the largest length does not wrap: 65535 becomes 65536,
        // where 16 bits would give 0. A length of 5 becomes 8.
        const std::size_t padded = (std::size_t{length} + 3) & ~std::size_t{3};
        if (static_cast<std::size_t>(end - p) < padded) return false;
        take(code, p, length);
        p += padded;
    }
    return true;
}

std::string at(std::size_t offset) { return " at byte " + std::to_string(offset); }

// A new file at `path` for writing, made exclusively: null with errno
// EEXIST when something is there already.
std::FILE* create_new_file(const std::string& path) {
#ifdef _WIN32
    const int fd = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    std::FILE* f = fd < 0 ? nullptr : _fdopen(fd, "wb");
    if (fd >= 0 && f == nullptr) _close(fd);
#else
    // O_EXCL makes the test for an existing file and the creation one step, so a file that appears
    // in between is not overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    std::FILE* f = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    // Without a stream nothing else would own the descriptor, so it is closed here.
    if (fd >= 0 && f == nullptr) ::close(fd);
#endif
    return f;
}

}  // namespace

bool PcapngWriter::open(const std::string& path, const std::vector<std::string>& comments,
                        const std::string& interface_name, std::string& error, Mode mode) {
    // A file still open from before is finished first, and only then is its failure forgotten.
    close();
    failed_ = false;
    if (mode == Mode::append) {
        if (std::FILE* existing = std::fopen(path.c_str(), "rb")) {
            std::uint8_t head[4] = {0, 0, 0, 0};
            const std::size_t n = std::fread(head, 1, sizeof head, existing);
            std::fclose(existing);
            // A missing or empty file falls through and gets fresh headers below. One that begins
            // with a section header is opened for appending without new headers, so the packets
            // added join its last section and refer to interface 0 there.
            if (n > 0) {
                if (n < 4 || Order{}.u32(head) != section_header_block) {
                    error = "cannot add to the capture file " + path + ": it is not a pcapng file";
                    return false;
                }
                file_ = std::fopen(path.c_str(), "ab");
                if (file_ == nullptr) {
                    error = "cannot write the capture file " + path + ": " + std::strerror(errno);
                    return false;
                }
                std::setvbuf(file_, nullptr, _IOFBF, write_buffer_size);
                return true;
            }
        }
    }
    file_ = mode == Mode::create_new ? create_new_file(path) : std::fopen(path.c_str(), "wb");
    if (file_ == nullptr) {
        error = errno == EEXIST ? "the capture file " + path + " is there already; it is left as it is"
                                : "cannot write the capture file " + path + ": " + std::strerror(errno);
        return false;
    }
    // The buffer must be set before the first write to the stream.
    std::setvbuf(file_, nullptr, _IOFBF, write_buffer_size);

    Bytes shb;
    put32(shb, byte_order_magic);
    put16(shb, 1);  // version 1.0
    put16(shb, 0);
    // The length cannot be known yet, as packets are still to come and this header is not
    // rewritten later.
    put32(shb, 0xFFFFFFFF);  // section length not given
    put32(shb, 0xFFFFFFFF);
    for (const std::string& c : comments) put_option(shb, opt_comment, c);
    put_option(shb, shb_userappl, std::string("probelink-sim"));
    put_option(shb, opt_end, nullptr, 0);
    put(block(section_header_block, shb));

    Bytes idb;
    put16(idb, linktype_raw);
    put16(idb, 0);
    put32(idb, 0);  // no snapshot length limit
    put_option(idb, if_name, interface_name);
    // A resolution of 10^-9 seconds, which lets `write_packet` store its nanosecond times
    // unscaled.
    const std::uint8_t nanoseconds = 9;
    put_option(idb, if_tsresol, &nanoseconds, 1);
    put_option(idb, opt_end, nullptr, 0);
    put(block(interface_description_block, idb));

    // Hands the headers to the system before any packet, so a file that cannot be written fails
    // here, and a recording killed early still has its headers.
    if (!flush()) {
        error = "cannot write the capture file " + path + ": " + std::strerror(errno);
        // Comes after the message is built, because closing could change errno.
        close();
        return false;
    }
    return true;
}

// The packet's data is `packet` followed by `tail`; with `tail_count` 0 the tail may be null.
// Without an open file the packet is dropped, and a failed write shows only in the next `flush` or
// `close`.
void PcapngWriter::write_packet(std::uint64_t time_ns, const Bytes& packet, const std::string& comment,
                                const std::uint8_t* tail, std::size_t tail_count) {
    if (file_ == nullptr) return;
    // Written in place, piece by piece, into the file's buffer: a packet's
    // bytes are not copied on the way.
    const std::size_t length = packet.size() + tail_count;
    const std::size_t padded = (length + 3) & ~std::size_t{3};
    Bytes options;
    if (!comment.empty()) {
        put_option(options, opt_comment, comment);
        put_option(options, opt_end, nullptr, 0);
    }
    // The length goes out ahead of the data, so it is computed in full first. A packet of 40 bytes
    // with a tail of 5 has length 45, padded 48, and without a comment a total of 12 + 20 + 48 =
    // 80: 28 of head, 45 of data, 3 zeros and 4 for the closing length.
    const std::uint32_t total = static_cast<std::uint32_t>(12 + 20 + padded + options.size());
    Bytes head;
    head.reserve(28);
    put32(head, enhanced_packet_block);
    put32(head, total);
    put32(head, 0);  // interface 0
    // The format wants the upper half of the time first, even though each half is written low byte
    // first.
    put32(head, static_cast<std::uint32_t>(time_ns >> 32));
    put32(head, static_cast<std::uint32_t>(time_ns));
    // Captured and original length are the same, since nothing is cut from a packet.
    put32(head, static_cast<std::uint32_t>(length));
    put32(head, static_cast<std::uint32_t>(length));
    put(head.data(), head.size());
    put(packet.data(), packet.size());
    put(tail, tail_count);
    const std::uint8_t zeros[4] = {0, 0, 0, 0};
    put(zeros, padded - length);
    put(options.data(), options.size());
    Bytes end;
    put32(end, total);
    put(end.data(), end.size());
}

void PcapngWriter::put(const Bytes& b) { put(b.data(), b.size()); }

void PcapngWriter::put(const std::uint8_t* bytes, std::size_t count) {
    // A failure sticks until the next `open`, so later writes that succeed cannot hide a gap in
    // the file.
    if (file_ != nullptr && count > 0 && std::fwrite(bytes, 1, count, file_) != count) failed_ = true;
}

// The answer covers everything since `open`, not this flush alone.
bool PcapngWriter::flush() {
    if (file_ != nullptr && std::fflush(file_) != 0) failed_ = true;
    return !failed_;
}

bool PcapngWriter::close() {
    // A second close does no harm and repeats the result of the first.
    if (file_ == nullptr) return !failed_;
    flush();
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
    return !failed_;
}

// `file` is emptied first. After a false return it can still hold the packets read before the
// fault, so it is only to be used after true.
bool read_pcapng(const std::uint8_t* bytes, std::size_t size, CaptureFile& file, std::string& error) {
    file = {};
    if (size < 4 || Order{}.u32(bytes) != section_header_block) {
        error = "not a pcapng file (it does not begin with a section header block)";
        return false;
    }
    Order order;
    std::vector<Interface> interfaces;
    bool first_section = true;
    std::size_t offset = 0;
    // After the first section header, a file that ends inside a block is
    // read up to that block: a recorder that was killed leaves one so.
    const auto cut = [&](const std::string& what) {
        // The flag falls only once a section header has been read whole; until then there is
        // nothing worth keeping and a short file is an error.
        if (first_section) {
            error = "the file is cut short" + at(offset) + " (" + what + ")";
            return false;
        }
        file.cut_short = "the capture ends inside a block" + at(offset) + " (" + what +
                         "): the recording ended without closing it; the " + std::to_string(file.blocks) +
                         " blocks before it are read";
        return true;
    };
    while (offset < size) {
        // 12 bytes is the smallest block there can be, and it covers the reads of type and length
        // below.
        if (size - offset < 12) return cut("a block header of 12 bytes does not fit");
        const std::uint8_t* p = bytes + offset;
        if (Order{}.u32(p) == section_header_block) {
            // A new section: its byte order comes from its magic number.
            if (size - offset < 28) return cut("in a section header block");
            const std::uint32_t magic = Order{}.u32(p + 8);
            if (magic == byte_order_magic) {
                order.swap = false;
            } else if (magic == 0x4D3C2B1A) {
                // The magic number with its bytes reversed: the section was written high byte
                // first.
                order.swap = true;
            } else {
                error = "not a pcapng file: a section header block with a wrong byte-order magic" + at(offset);
                return false;
            }
            // Only the major version is tested; a different minor version is accepted.
            if (order.u16(p + 12) != 1) {
                error = "pcapng version " + std::to_string(order.u16(p + 12)) + " is not supported" + at(offset);
                return false;
            }
            // Interface numbers start again from 0 in each section, so those of the previous one
            // must not be found by its packets.
            interfaces.clear();
        }
        const std::uint32_t type = order.u32(p);
        const std::uint32_t total = order.u32(p + 4);
        // A total under 12 would make the subtraction for `body_size` wrap, and a total of 0 would
        // keep the loop at the same offset for good.
        if (total < 12 || total % 4 != 0) {
            error = "a block with a wrong length (" + std::to_string(total) + ")" + at(offset);
            return false;
        }
        // Tested before the closing length is read, which would otherwise lie past the end of the
        // buffer.
        if (total > size - offset) {
            return cut("a block of " + std::to_string(total) + " bytes, " + std::to_string(size - offset) + " left");
        }
        if (order.u32(p + total - 4) != total) {
            error = "a block whose two lengths differ" + at(offset);
            return false;
        }
        const std::uint8_t* body = p + 8;
        const std::uint8_t* end = p + total - 4;
        const std::size_t body_size = total - 12;

        if (type == section_header_block) {
            if (body_size < 16) {
                error = "a section header block too short" + at(offset);
                return false;
            }
            std::vector<std::string> comments;
            if (!read_options(order, body + 16, end, [&](std::uint16_t code, const std::uint8_t* v, std::uint16_t n) {
                    if (code == opt_comment) comments.emplace_back(reinterpret_cast<const char*>(v), n);
                })) {
                error = "an option runs past its block" + at(offset);
                return false;
            }
            // Comments of later sections are checked for their bounds but not kept.
            if (first_section) file.comments = comments;
            first_section = false;
        } else if (type == interface_description_block) {
            if (body_size < 8) {
                error = "an interface description block too short" + at(offset);
                return false;
            }
            Interface i;
            i.linktype = order.u16(body);
            if (!read_options(order, body + 8, end, [&](std::uint16_t code, const std::uint8_t* v, std::uint16_t n) {
                    if (code != if_tsresol || n < 1) return;
                    // Bit 7 clear: a power of 10; set: a power of 2.
                    const int exponent = v[0] & 0x7F;
                    const bool binary = (v[0] & 0x80) != 0;
                    std::uint64_t units = 1;
                    // A resolution too fine ends in 0 or above 10^9, without overflow, and the
                    // test below refuses both. Exponent 9 gives 10^9 and passes; 10 gives 10^10;
                    // from 11 on the value turns to 0, which also ends the loop. For powers of 2,
                    // 29 is the last to pass.
                    for (int k = 0; k < exponent && units != 0; ++k) {
                        units = units > 1000000000 ? 0 : units * (binary ? 2 : 10);
                    }
                    i.units_per_second = units;
                })) {
                error = "an option runs past its block" + at(offset);
                return false;
            }
            if (i.units_per_second == 0 || i.units_per_second > 1000000000) {
                error = "an interface whose time resolution is finer than a nanosecond" + at(offset);
                return false;
            }
            // Its place in the list is its number, which packet blocks refer to.
            interfaces.push_back(i);
        } else if (type == enhanced_packet_block || type == simple_packet_block) {
            const bool enhanced = type == enhanced_packet_block;
            // Bytes ahead of the packet data: interface, two halves of the time and two lengths,
            // or a single length in the simple block.
            const std::size_t head = enhanced ? 20 : 4;
            if (body_size < head) {
                error = "a packet block too short" + at(offset);
                return false;
            }
            // A simple packet block names no interface and belongs to the first; it has no time
            // either, so `time_ns` stays as it was initialised.
            const std::uint32_t id = enhanced ? order.u32(body) : 0;
            if (id >= interfaces.size()) {
                error =
                    "a packet of interface " + std::to_string(id) + ", which the file does not describe" + at(offset);
                return false;
            }
            const std::uint32_t captured = enhanced ? order.u32(body + 12) : order.u32(body);
            // Cannot wrap, because the body was found to hold at least `head` bytes.
            if (captured > body_size - head) {
                error = "a packet longer than its block" + at(offset);
                return false;
            }
            const Interface& i = interfaces[id];
            if (i.linktype != linktype_raw && i.linktype != linktype_ethernet) {
                // Other link types are counted and passed over, so they do not spoil the rest of
                // the capture.
                ++file.other_linktype_packets;
            } else {
                CapturedPacket packet;
                packet.linktype = i.linktype;
                if (enhanced) {
                    const std::uint64_t units = std::uint64_t{order.u32(body + 4)} << 32 | order.u32(body + 8);
                    const std::uint64_t ups = i.units_per_second;
                    // Whole seconds and the rest are scaled apart so the product fits 64 bits: the
                    // rest is below 10^9, so its product stays below 10^18. With 10^6 units a
                    // second, 2500000 units give 2 * 10^9 + 500000 * 10^9 / 10^6 = 2500000000 ns.
                    // The divisor is not 0, as such interfaces were refused.
                    packet.time_ns = units / ups * 1000000000 + units % ups * 1000000000 / ups;
                }
                packet.data.assign(body + head, body + head + captured);
                file.packets.push_back(std::move(packet));
            }
        }
        // Other blocks (name resolution, statistics, custom) carry nothing needed here.
        offset += total;
        // Counts blocks of every type, the skipped ones too; `cut` reports this number.
        ++file.blocks;
    }
    return true;
}

bool read_pcapng_file(const std::string& path, CaptureFile& file, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        return false;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff length = in.tellg();
    in.seekg(0, std::ios::beg);
    // The size is checked before the buffer is allocated.
    if (length < 0 || static_cast<std::uint64_t>(length) > max_file_size) {
        error = path + ": larger than the 1 GiB a capture may have";
        return false;
    }
    Bytes bytes(static_cast<std::size_t>(length));
    // Getting fewer bytes than asked for counts as a failure. An empty file passes here and is
    // refused by `read_pcapng` as too short to be a pcapng file.
    if (!in.read(reinterpret_cast<char*>(bytes.data()), length)) {
        error = "cannot read " + path;
        return false;
    }
    if (!read_pcapng(bytes.data(), bytes.size(), file, error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

}  // namespace probelink::capture
