// What the command-line front-end does, apart from parsing its arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace probelink::cli {

using Bytes = std::vector<std::uint8_t>;

// Hex bytes, with or without blanks or colons between them. Nothing when a
// character is not a hex digit or the digits are odd in number; `why` says
// which.
std::optional<Bytes> parse_hex(const std::string& text, std::string& why);

// The packets of a script: one hex packet a line, '#' starting a comment; or a
// command log of the library, whose request lines are taken in order (a line
// that is not hex names a record, the first hex line after it is its request).
std::optional<std::vector<Bytes>> parse_script(const std::string& text, std::string& why);

// The name of a result of do_command.
std::string result_name(std::int32_t result);

// After a failed USB connect: each place where the library looks for the USB
// driver, in order, and why it was not loaded there ("not there", or the
// loader's own text), from the library's own search run again here for the
// library at `library_path`. One line each, ready to print.
std::string usb_driver_report(const std::string& library_path);

}  // namespace probelink::cli
