/*
 * Logs exchanges as text through one shared stream, which log_control opens and closes and
 * log_exchange appends to while it is open. For an exchange, the command table's row gives a name
 * and base byte counts, log_counts adjusts these from fields in the packets, and write_bytes
 * prints that many bytes in hex, capped at what is held. The stream has no lock, so calls must not
 * overlap.
 */
#include "diagnostics/command_log.h"

#include <algorithm>
#include <string>

#include "diagnostics/module_files.h"
#include "packet/command_table.h"
#include "packet/packet.h"
#include "state/request_copy.h"

namespace probelink {
namespace {

constexpr char log_file[] = "pp.log";
constexpr char invalid_name[] = "Invalid command ID!";
constexpr std::int64_t invalid_request_count = 21;

std::FILE* stream = nullptr;

// Reads counts out of the request copy. A read that would reach past the copy
// reads nothing and marks the count as reaching past the copy too (every such
// position lies in front of the bytes that its count covers).
class CopyReader {
public:
    explicit CopyReader(const std::uint8_t* bytes) : bytes_(bytes) {}

    std::int64_t be(std::int64_t at, std::int32_t count) {
        if (at < 0 || at + count > static_cast<std::int64_t>(request_copy_size)) {
            past_ = true;
            return 0;
        }
        return read_be(bytes_ + at, count);
    }
    // The cast keeps a count with its top bit set positive: FF FF FF FF is 4294967295, not -1.
    std::int64_t be32u(std::int64_t at) { return static_cast<std::uint32_t>(be(at, 4)); }
    bool past() const { return past_; }

private:
    const std::uint8_t* bytes_;
    bool past_ = false;
};

struct Counts {
    const char* name;
    std::int64_t request;
    std::int64_t reply;
};

Counts log_counts(const std::uint8_t* request, const std::uint8_t* reply) {
    const CommandInfo* row = find_command(request[1]);
    if (row == nullptr || row->name == nullptr) return {invalid_name, invalid_request_count, 0};

    CopyReader r(request);
    Counts c{row->name, row->log_request, row->log_reply};
    switch (row->rule) {
        case LengthRule::read_scatter_memory:
            c.request = row->send_per_entry * r.be32u(2) + row->log_request;
            c.reply = static_cast<std::int64_t>(read_be(reply + 4, 4)) + row->log_reply;
            break;
        case LengthRule::write_scatter_memory: {
            const std::int64_t n = r.be32u(2);
            c.request = row->log_request + row->send_per_entry * n;
            // Entries are 12 bytes apart, so two entries have their lengths at 14 and 26. Stopping
            // at the first read past the copy bounds the loop even when the packet claims billions
            // of entries.
            for (std::int64_t i = 0; i < n && !r.past(); ++i) c.request += r.be(14 + 12 * i, 4);
            break;
        }
        case LengthRule::scatter_by_count: {
            const std::int64_t n = r.be32u(2);
            c.request = row->send_per_entry * n + row->log_request;
            c.reply = row->reply_per_entry * n + row->log_reply;
            break;
        }
        case LengthRule::outport: {
            // The two later counts sit behind m bytes of data, so their positions move with it: 2
            // items of 2 bytes put them at 13 and 15.
            const std::int64_t m = r.be(6, 2) * request[8];
            c.request = m + row->log_request + 9 * r.be(9 + m, 2) + 9 * r.be(11 + m, 2);
            break;
        }
        case LengthRule::inport:
            c.request = row->log_request + 9 * r.be(9, 2) + 9 * r.be(11, 2);
            c.reply = r.be(6, 2) * request[8] + row->log_reply;
            break;
        default:
            break;
    }
    // A count that could not be read leaves the sum meaningless, so the whole copy is logged
    // instead.
    if (r.past()) c.request = request_copy_size;
    return c;
}

// One line of bytes; a negative count gives an empty line, 0 no line at all.
void write_bytes(const std::uint8_t* bytes, std::int64_t count, std::int64_t known) {
    if (count == 0) return;
    // A count of 5000 with 12 bytes known prints 12.
    const std::int64_t n = std::min(count, known);
    for (std::int64_t i = 0; i < n; ++i) std::fprintf(stream, "%02X ", bytes[i]);
    std::fputc('\n', stream);
}

}  // namespace

std::FILE* log_stream() { return stream; }

void log_control(std::uint8_t sub_command, std::uint8_t* reply) {
    std::uint8_t status = 1;
    if (sub_command == 1) {
        // The log starts afresh; a log still open is closed first.
        if (stream != nullptr) std::fclose(stream);
        // Cleared before the path is looked up, so an empty path leaves no pointer to the closed
        // stream.
        stream = nullptr;
        const std::string path = module_file_path(log_file);
        if (!path.empty()) stream = std::fopen(path.c_str(), "w");
        status = stream != nullptr ? 0x00 : 0xFF;
    } else if (sub_command == 3) {
        status = 0x00;
        if (stream != nullptr && std::fclose(stream) != 0) status = 0xFF;
        // fclose ends the stream even when it reports failure, so the pointer is dropped either
        // way.
        stream = nullptr;
    }
    reply[0] = 0x55;
    reply[1] = command::log_control;
    reply[2] = 0x00;
    reply[3] = status;
    reply[4] = frame_checksum(reply + 1, 3);
}

void log_exchange(const std::uint8_t* request, const std::uint8_t* reply, std::size_t reply_known) {
    if (stream == nullptr) return;
    // Command code 0 adds no entry and only flushes.
    if (request[1] == 0x00) {
        std::fflush(stream);
        return;
    }
    const Counts c = log_counts(request, reply);
    std::fprintf(stream, "%s\n", c.name);
    write_bytes(request, c.request, static_cast<std::int64_t>(request_copy_size));
    write_bytes(reply, c.reply, static_cast<std::int64_t>(reply_known));
    // Flushing after each exchange keeps the entry in the file if the process then dies.
    std::fflush(stream);
}

}  // namespace probelink
