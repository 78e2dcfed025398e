/*
 * Turns the user's text into packets and connect plans, and turns outcomes back into messages.
 * Scripts and command logs are split into lines, parsed as hex and returned as packets that
 * remember their line, which packet_origin later names. A connect text goes through the library's
 * own parser, and the plan adds a description and warnings about what that reading means.
 * Functions that can fail return false or an empty optional with the reason in `why`, and nothing
 * is kept between calls. Only copy_file_in_place writes to disk, and only usb_driver_report loads
 * a library.
 */
#include "front_end.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <sstream>

#include "cli_system.h"
#include "entry/connect_text.h"
#include "links/tcp.h"
#include "links/usb.h"
#include "packet/command_table.h"
#include "packet/packet.h"
#include "platform/dynamic_library.h"
#include "probelink/probelink.h"
#include "tool_text.h"

namespace probelink::cli {
namespace {

// Gives 0 to 15, or -1 for any other character; callers test the sign.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Looks at the characters only: an odd count such as "ABC" passes here and is refused later by
// parse_hex. At least one digit is needed, so a blank line is not hex. In a command log, a record
// name therefore needs some character that is neither a hex digit nor a separator.
bool is_hex_line(const std::string& line) {
    bool digit = false;
    for (char c : line) {
        if (hex_value(c) >= 0) {
            digit = true;
        } else if (c != ' ' && c != ':' && c != '\t' && c != '\r') {
            return false;
        }
    }
    return digit;
}

bool is_blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

// A final newline adds no empty line: "a\n" gives one line. The carriage return of a Windows line
// end is dropped, so both kinds of file read alike.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::string at_line(std::size_t index, const std::string& why) {
    return "line " + std::to_string(index + 1) + ": " + why;
}

// Whether `host` can be a host name or an IPv4 address: labels of letters,
// digits, '-' and '_' between single dots (a last dot allowed).
bool can_be_host(const std::string& host) {
    // Counts the characters since the last dot. In "probe..lan" the second dot finds 0 and fails;
    // in "probe.lan." the last dot finds 3 and passes.
    std::size_t label = 0;
    for (std::size_t i = 0; i < host.size(); ++i) {
        const char c = host[i];
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            ++label;
        } else {
            return false;
        }
    }
    return !host.empty();
}

// Header bytes `first` to `last` of a packet, for a message.
std::string bytes_named(int first, int last) {
    return first == last ? "byte " + std::to_string(first)
                         : "bytes " + std::to_string(first) + " to " + std::to_string(last);
}

}  // namespace

// Joins digits in pairs and ignores separators even inside a pair, so "0A:ff" gives 0A FF and "1
// 2" gives the single byte 12. Success always means at least one byte.
std::optional<Bytes> parse_hex(const std::string& text, std::string& why) {
    Bytes bytes;
    // Holds the first digit of a pair, or -1 between pairs; a value left over at the end means an
    // odd count.
    int high = -1;
    for (char c : text) {
        const int v = hex_value(c);
        if (v < 0) {
            if (c == ' ' || c == ':' || c == '\t' || c == '\r') continue;
            why = std::string("'") + c + "' is not a hex digit";
            return std::nullopt;
        }
        if (high < 0) {
            high = v;
        } else {
            // The first digit is the upper half: A then 5 gives 10 * 16 + 5, which is 0xA5.
            bytes.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    if (high >= 0) {
        why = "an odd number of hex digits";
        return std::nullopt;
    }
    if (bytes.empty()) {
        why = "no bytes";
        return std::nullopt;
    }
    return bytes;
}

// `index` counts from 0 and the message from 1. The parsers below leave `file` empty, so a packet
// is named by its position until a caller fills that in.
std::string packet_origin(const Packet& packet, std::size_t index) {
    if (packet.file.empty()) return "packet " + std::to_string(index + 1);
    return (packet.from_log ? "command log " : "script ") + packet.file + ", line " + std::to_string(packet.line);
}

// Explains a refusal that has already happened and does not test the lengths again; for an
// acceptable packet the text would be wrong. The header bytes that the command's rule reads must
// be present. The order matters: a missing rule and a bad count byte are ruled out before the
// bounds are blamed.
std::string refusal_reason(const std::uint8_t* p) {
    const CommandInfo* row = find_command(p[1]);
    if (row == nullptr) return "the library has no length rule for it";
    if (const int k = refused_count_byte(p); k >= 0) {
        char value[8];
        std::snprintf(value, sizeof value, "0x%02X", p[k]);
        return "byte " + std::to_string(k) + " (" + value + ") is a count of 0x80 or more, which the library refuses";
    }
    if (row->rule == LengthRule::read_register)
        return "byte 3 is less than byte 5: the reply length they give is below 1";
    // The rest: the counts in the header ask for more than the bounds.
    std::string from;
    // Chooses only the words that point at the header bytes. A rule without a case here still gets
    // a sentence through the default, so a new rule needs a case just to be precise.
    switch (row->rule) {
        case LengthRule::cfg_fpga:
            from = bytes_named(2, 3);
            break;
        case LengthRule::cfg_can:
            from = bytes_named(3, 4);
            break;
        case LengthRule::write_large_memory:
            from = bytes_named(9, 10);
            break;
        case LengthRule::read_large_memory:
            from = bytes_named(8, 9);
            break;
        case LengthRule::tag_ram:
            from = bytes_named(6, 7);
            break;
        case LengthRule::download:
            from = bytes_named(11, 12);
            break;
        case LengthRule::read_scatter_memory:
        case LengthRule::write_scatter_memory:
            from = bytes_named(2, 5) + " (the count of entries) and the entries' lengths";
            break;
        case LengthRule::scatter_by_count:
            from = bytes_named(2, 5) + " (the count of entries)";
            break;
        case LengthRule::outport:
        case LengthRule::inport:
            from = bytes_named(6, 8) + " and the counts behind them";
            break;
        default:
            from = "its header";
            break;
    }
    return "the lengths that " + from + " ask for lie outside the bounds (send 1 to " +
           std::to_string(max_send_length) + " bytes, reply 1 to " + std::to_string(max_reply_length) + ")";
}

// Writes the whole copy under a temporary name and renames it at the end, so until then `to` keeps
// its old content, and a failure leaves it as it was.
bool copy_file_in_place(const std::string& from, const std::string& to, std::string& why) {
    std::FILE* in = std::fopen(from.c_str(), "rb");
    if (in == nullptr) {
        why = "cannot read " + from;
        return false;
    }
    // A name of its own beside `to`, so that the rename stays on one file
    // system and nothing of the user's is overwritten on the way.
    std::random_device seed;
    std::error_code ignored;
    std::string part;
    // Tries up to 16 random names and takes the first that is not in use. If all are taken, `part`
    // stays empty and the null `out` below reports it.
    for (int tries = 0; tries < 16 && part.empty(); ++tries) {
        char tail[32];
        std::snprintf(tail, sizeof tail, ".part-%08x", static_cast<unsigned>(seed()));
        if (!std::filesystem::exists(to + tail, ignored)) part = to + tail;
    }
    std::FILE* out = part.empty() ? nullptr : std::fopen(part.c_str(), "wb");
    if (out == nullptr) {
        std::fclose(in);
        why = "cannot write a file beside " + to;
        return false;
    }
    char block[65536];
    bool written = true;
    // Stops at a short write or when nothing more is read. A read of 0 can be the end or an error,
    // which the ferror after the loop tells apart.
    for (std::size_t n; written && (n = std::fread(block, 1, sizeof block, in)) > 0;) {
        written = std::fwrite(block, 1, n, out) == n;
    }
    const bool read = std::ferror(in) == 0;
    std::fclose(in);
    // fclose comes first so that the file is closed even after a failed write. Its result counts,
    // because buffered bytes may reach a full disk only now.
    written = std::fclose(out) == 0 && written;
    std::string rename_why;
    // The rename is tried only when reading and writing both worked, so a partial copy never
    // replaces `to`.
    if (!read || !written || !replace_file(part, to, rename_why)) {
        std::filesystem::remove(part, ignored);
        why = !read      ? "cannot read " + from
              : !written ? "cannot write " + part + " (the disk may be full)"
                         : "cannot put the copy in place as " + to + ": " + rename_why;
        return false;
    }
    return true;
}

// Makes one packet of each line that holds more than a comment. One bad line fails the whole
// script, so no part of it is returned; a script without packets gives an empty list, not an
// error.
std::optional<std::vector<Packet>> parse_script(const std::string& text, std::string& why) {
    const std::vector<std::string> lines = lines_of(text);
    std::vector<Packet> packets;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Without a '#', find gives npos and substr keeps the whole line.
        const std::string line = lines[i].substr(0, lines[i].find('#'));
        if (is_blank(line)) continue;
        auto packet = parse_hex(line, why);
        if (!packet) {
            // `why` still holds the reason from parse_hex and is wrapped here with the line number
            // and the line as the user wrote it.
            why = at_line(i, "\"" + lines[i] + "\" is not a hex packet (" + why + ")");
            return std::nullopt;
        }
        // The number counts comments and blank lines too, so it matches what an editor shows.
        packets.push_back({*packet, static_cast<int>(i + 1), "", std::nullopt});
    }
    return packets;
}

// Reads records of a name line, a request line and a reply line, with `expect` saying which comes
// next. A name, "01 02" and "01 00" give one packet with bytes 01 02 and recorded reply 01 00. The
// first line out of order fails the whole log.
std::optional<std::vector<Packet>> parse_command_log(const std::string& text, std::string& why) {
    const std::vector<std::string> lines = lines_of(text);
    std::vector<Packet> packets;
    // 0: before a record; 1: after its name; 2: after its request.
    int expect = 0;
    // Index of the latest name, so that a missing request is reported at the record it belongs to
    // and not where the gap was noticed.
    std::size_t name_line = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (line.rfind("expected=", 0) == 0) continue;  // the serial link's write trace
        if (line.rfind("#", 0) == 0) {
            why = at_line(i, "a comment: this is not a command log (a script goes with --script)");
            return std::nullopt;
        }
        const bool hex = is_hex_line(line);
        if (!hex && !is_blank(line)) {
            // A second name straight after a name means that the request is missing. A name after
            // a request is accepted: that record simply has no recorded reply.
            if (expect == 1) {
                why = at_line(name_line, "the record \"" + lines[name_line] + "\" has no request line");
                return std::nullopt;
            }
            expect = 1;
            name_line = i;
            continue;
        }
        if (expect == 0) {
            why = at_line(i, std::string(hex ? "a hex line" : "an empty line") +
                                 " before the first record's name: this is not a command log");
            return std::nullopt;
        }
        // Stays empty for a blank line, which is an error as a request but a valid reply: an empty
        // recorded reply differs from none at all.
        Bytes bytes;
        if (hex) {
            auto parsed = parse_hex(line, why);
            if (!parsed) {
                why = at_line(i, why);
                return std::nullopt;
            }
            bytes = *parsed;
        }
        if (expect == 1) {
            if (bytes.empty()) {
                why = at_line(i, "the record \"" + lines[name_line] + "\" has an empty request line");
                return std::nullopt;
            }
            // The final true marks the packet as coming from a log, which packet_origin uses for
            // its wording.
            packets.push_back({bytes, static_cast<int>(i + 1), "", std::nullopt, true});
            expect = 2;
        } else {
            // This state is reached only after a push, so back() is the packet of the same record.
            packets.back().recorded_reply = bytes;
            expect = 0;
        }
    }
    // The text may end after a request but not after a name, which would leave a record with
    // nothing to send.
    if (expect == 1) {
        why = at_line(name_line, "the record \"" + lines[name_line] + "\" has no request line");
        return std::nullopt;
    }
    return packets;
}

std::string result_name(std::int32_t result) {
    switch (result) {
        case PROBELINK_OK:
            return "ok";
        case PROBELINK_TCP_CONNECT_FAILED:
            return "TCP connect failed";
        case PROBELINK_FAILED:
            return "failed";
        case PROBELINK_NO_REPLY:
            return "no reply";
        case PROBELINK_NO_PORT:
            return "no serial port";
        case PROBELINK_BAD_PACKET:
            return "packet refused";
        default:
            return "result " + std::to_string(result);
    }
}

// Describes where the connect will go without opening anything. Warnings do not stop the plan;
// they tell the user where the library's reading may differ from what was meant. The device lookup
// is passed in, so the caller decides how a COM number becomes a path.
ConnectPlan plan_connect(const std::string& text, std::string (*com_device)(int number)) {
    ConnectPlan plan;
    const ConnectTarget target = parse_connect_text(text.c_str());
    auto lower = [](std::string t) {
        for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return t;
    };
    if (target.kind == LinkKind::serial) {
        plan.com_number = target.port_number;
        std::string baud_text;
        const std::size_t run = target.port_name.size();
        // Skips the port name and the comma. With the name COM3, "COM3,115200" leaves "115200",
        // while "COM3" and "COM3," both leave nothing.
        if (text.size() > run + 1) baud_text = text.substr(run + 1);
        plan.description = "serial " + target.port_name;
        // The lookup is called only for numbers in this range; others get a warning in place of a
        // device.
        if (target.port_number >= 1 && target.port_number <= 256) {
            plan.description += " (" + com_device(target.port_number) + ")";
        } else {
            plan.warnings.push_back("\"" + target.port_name + "\" names port " + std::to_string(target.port_number) +
                                    ", which no system has");
        }
        if (target.baud != 0) {
            plan.description += " at " + std::to_string(target.baud) + " baud";
        } else {
            plan.description += " at the port's own rate";
        }
        char* end = nullptr;
        const bool digits = !baud_text.empty() && std::isdigit(static_cast<unsigned char>(baud_text[0]));
        // Only `end` is used, to see whether the whole text is a number; the rate shown is the
        // library's. Base 0 also takes 0x as hex and a leading 0 as octal. For "115200x" `end`
        // stops at the x, which brings the warning below. The first-digit test matters because
        // strtoul itself would accept leading spaces and signs.
        if (digits) std::strtoul(baud_text.c_str(), &end, 0);
        if (baud_text.empty()) {
            plan.warnings.push_back("no baud after \"" + target.port_name +
                                    ",\": the port keeps its own rate (write e.g. \"" + target.port_name +
                                    ",115200\")");
        } else if (!digits || *end != '\0') {
            plan.warnings.push_back("the baud \"" + baud_text + "\" does not parse as a number" +
                                    (target.baud != 0 ? ": only its start is read, " + std::to_string(target.baud)
                                                      : ": the port keeps its own rate"));
        } else if (baud_text.size() > 1 && baud_text[0] == '0' && baud_text[1] != 'x' && baud_text[1] != 'X') {
            plan.warnings.push_back("the baud \"" + baud_text +
                                    "\" begins with 0 and is read as octal: " + std::to_string(target.baud));
        }
        return plan;
    }
    if (target.kind == LinkKind::usb) {
        plan.description =
            std::string("USB, through the probe maker's driver") + (target.usb_variant ? " (its QIRA variant)" : "");
        return plan;
    }
    const std::string low = lower(text);
    // Serial and USB have returned by now, so such a beginning means that the library did not
    // recognise the word as typed.
    if (low.rfind("com", 0) == 0 || low.rfind("usb", 0) == 0) {
        plan.warnings.push_back("\"" + text +
                                "\" is taken as TCP: \"COM\" and \"USB\" are upper case in a connect text");
    }
    const std::optional<TcpTarget> where = parse_tcp_target(target.host);
    if (where) {
        plan.tcp_host = where->host;
        plan.tcp_port = where->port;
        plan.description = "TCP to \"" + where->host + "\" port " + std::to_string(where->port);
    } else {
        // The last colon separates the host from the port text that was turned down, and both are
        // shown as they were read.
        const std::size_t colon = target.host.rfind(':');
        plan.tcp_host = target.host.substr(0, colon);
        plan.description = "TCP to \"" + plan.tcp_host + "\", port \"" + target.host.substr(colon + 1) +
                           "\", which is not a port (decimal, 1 to 65535)";
    }
    // A host typed without the two characters that a TCP text skips: the
    // whole text is an address or a host name the skip has cut.
    std::string whole = text.substr(0, text.rfind(':'));
    // A rough test, only digits with exactly three dots; the size of each part is not checked, as
    // this just chooses a warning.
    const bool address = !whole.empty() && whole.find_first_not_of("0123456789.") == std::string::npos &&
                         std::count(whole.begin(), whole.end(), '.') == 3;
    // Tested before the general host check, because the cut text can still look like a proper
    // name: "localhost" loses two characters and becomes "calhost", which can_be_host accepts.
    if (address || low.rfind("localhost", 0) == 0) {
        plan.warnings.push_back("a TCP text skips its first two characters: \"" + text + "\" goes to \"" + target.host +
                                "\"; write \"xx" + text + "\" for " + whole);
    } else if (plan.tcp_host.empty()) {
        plan.warnings.push_back(
            "no host: a TCP text is two characters that are skipped, then the host "
            "(\"xx192.0.2.7\", \"xxprobe.lan:7000\")");
    } else if (!can_be_host(plan.tcp_host)) {
        plan.warnings.push_back("\"" + plan.tcp_host +
                                "\" cannot be a host: a host name or IPv4 address is letters, digits and '-' in "
                                "parts between single dots (the connect is over IPv4)");
    }
    return plan;
}

// Shows at most `limit` bytes, 32 to a row. `indent` goes before the second and later rows only,
// since the caller has already begun the first. With 40 bytes and a limit of 16, 16 are shown and
// 24 are counted as more.
std::string folded_hex(const std::uint8_t* bytes, std::size_t count, std::size_t limit, const std::string& indent) {
    std::string s;
    const std::size_t shown = std::min(count, limit);
    char cell[4];
    for (std::size_t i = 0; i < shown; ++i) {
        if (i != 0) s += i % 32 == 0 ? "\n" + indent : " ";
        std::snprintf(cell, sizeof cell, "%02X", bytes[i]);
        s += cell;
    }
    // With a limit of 0 nothing stands before the dots, so the space is left out.
    if (shown < count)
        s += std::string(shown != 0 ? " " : "") + "... (" +
             tools::counted(static_cast<long long>(count - shown), "byte", "bytes") + " more)";
    return s;
}

// Returns the text with its quotes. Bytes from 0x80 up pass unchanged, so the input has to be
// UTF-8 for the result to be valid JSON.
std::string json_string(const std::string& text) {
    std::string s = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            s += '\\';
            s += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char cell[8];
            std::snprintf(cell, sizeof cell, "\\u%04x", static_cast<unsigned char>(c));
            s += cell;
        } else {
            s += c;
        }
    }
    return s + "\"";
}

// Runs the driver search again, to report each place tried and, if a library loaded, what it lacks
// or says about itself.
std::string usb_driver_report(const std::string& library_path) {
    std::error_code ignored;
    // Made absolute so that a bare file name still has a folder to search from.
    const std::string library = std::filesystem::absolute(library_path, ignored).string();
    // A library found by the search comes back loaded, and this function has to unload it.
    const UsbDriverSearch search = search_usb_driver(folder_of(library));
    std::string text = "the USB driver " + usb_driver_file() + " was looked for in this order:\n";
    int n = 0;
    for (const UsbDriverLook& look : search.looks) {
        text += "  " + std::to_string(++n) + ". " + look.place + ": " + look.path + ": " +
                (look.failure.empty() ? "loaded" : look.failure) + "\n";
    }
    if (search.library != nullptr) {
        // Stays true only if all four functions are there; a missing one is the better
        // explanation, so the general sentence further down is then left out.
        bool all = true;
        for (const char* name : {"IsUsbConnected", "Write_USB", "Read_USB", "Close_USB"}) {
            if (library_symbol(search.library, name) != nullptr) continue;
            text += "  it has no " + std::string(name) + "\n";
            all = false;
        }
        // The remote driver library says why itself: the server, the token,
        // or who holds the probe and since when.
        using Report = const char*(PROBELINK_DRIVER_CALL*)();
        // This symbol is optional: an ordinary driver lacks it, and `said` then stays null.
        const auto remote = reinterpret_cast<Report>(library_symbol(search.library, "ProbelinkRemoteUsbReport"));
        const char* said = remote != nullptr ? remote() : nullptr;
        if (said != nullptr && *said != '\0') {
            text += "  the remote driver library: " + std::string(said) + "\n";
        } else if (all) {
            text += "  the driver loads, but it did not report the probe (IsUsbConnected)\n";
        }
        // Comes last because `said` may point into the library's own memory; its text has been
        // copied into the report by now.
        library_unload(search.library);
    }
    return text;
}

}  // namespace probelink::cli
