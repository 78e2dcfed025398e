// What the command-line front-end does, apart from parsing its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "packet/packet.h"

namespace probelink::cli {

using Bytes = std::vector<std::uint8_t>;

// Hex bytes, with or without blanks or colons between them. Nothing when a
// character is not a hex digit or the digits are odd in number; `why` says
// which.
std::optional<Bytes> parse_hex(const std::string& text, std::string& why);

// One packet to send, and where it came from (a script's or a log's line
// number, or 0 for the command line) for the messages about it.
struct Packet {
    Bytes bytes;
    int line = 0;
    std::string file;                     // the script or log it came from; empty for the command line
    std::optional<Bytes> recorded_reply;  // replay: the reply bytes the log holds
    bool from_log = false;                // replay: the log may hold only the head of the request
};

// A script: one hex packet a line; blank lines, whole-line comments and
// trailing comments ('#' to the end of the line). Any other line is an
// error, and `why` names its line.
std::optional<std::vector<Packet>> parse_script(const std::string& text, std::string& why);

// A command log of the library: each record's name line, its request line
// and, when it has one, its reply line. The serial link's own lines
// ("expected=..") are skipped. A record without a request line is an error.
std::optional<std::vector<Packet>> parse_command_log(const std::string& text, std::string& why);

// Where a packet came from, for a message about it: "script FILE, line N",
// or "packet N" (its place on the command line).
std::string packet_origin(const Packet& packet, std::size_t index);

// Why compute_lengths refuses a probe packet (it gave LengthResult::refused):
// the header byte whose count the library will not take, or the bounds that
// the lengths it asks for leave.
std::string refusal_reason(const std::uint8_t* packet);

// Copies the file `from` to `to` through a file of its own beside `to`, put in
// place by a rename at the end: `to`, when it exists, is replaced whole or
// left as it was. False, with `why`, when it fails.
bool copy_file_in_place(const std::string& from, const std::string& to, std::string& why);

// The name of a result of do_command.
std::string result_name(std::int32_t result);

// What a connect text will open, as the library reads it, and warnings for
// texts that look meant for something else (a host without the two leading
// characters that a TCP text skips, a lower-case "com", a baud that does not
// parse, an empty host or one that cannot be a host name or an IPv4
// address). `com_device` names the device behind a COM number.
struct ConnectPlan {
    std::string description;
    std::vector<std::string> warnings;
    int com_number = 0;  // serial: the port number; else 0
    std::string tcp_host;
    int tcp_port = 0;  // tcp: the port, 0 when its text does not parse
};
ConnectPlan plan_connect(const std::string& text, std::string (*com_device)(int number));

// `count` bytes as hex, 32 a line, each line after the first starting with
// `indent`; at most `limit` bytes shown (the rest counted).
std::string folded_hex(const std::uint8_t* bytes, std::size_t count, std::size_t limit, const std::string& indent);

// Text as a JSON string, quotes included.
std::string json_string(const std::string& text);

// After a failed USB connect: each place where the library looks for the USB
// driver, in order, and why it was not loaded there ("not there", or the
// loader's own text), from the library's own search run again here for the
// library at `library_path`. One line each, ready to print.
std::string usb_driver_report(const std::string& library_path);

}  // namespace probelink::cli
