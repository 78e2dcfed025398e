/*
 * Picks the link from the first three characters, case-sensitively. Text that starts with neither
 * COM nor USB is taken as TCP. Each index is read only once an earlier test has shown that the NUL
 * lies no nearer.
 */
#include "entry/connect_text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/number_text.h"

namespace probelink {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

ConnectTarget parse_connect_text(const char* text) {
    ConnectTarget target;
    const std::size_t length = std::strlen(text);
    if (std::strncmp(text, "COM", 3) == 0) {
        target.kind = LinkKind::serial;
        if (is_digit(text[3]) && is_digit(text[4])) {
            std::size_t end = 3;
            std::int64_t number = 0;
            for (; is_digit(text[end]); ++end) {
                // Clamping after each digit keeps the 64-bit sum in range however long the run: at
                // most 2147483647 * 10 + 9.
                number = std::min<std::int64_t>(number * 10 + (text[end] - '0'), INT32_MAX);
            }
            target.port_number = static_cast<std::int32_t>(number);
            target.port_name.assign(text, end);
            // With "COM12,9600" `end` is 5 and the baud text starts at index 6.
            target.baud = text[end] != '\0' ? parse_ulong32(text + end + 1, 0) : 0;
        } else {
            // The port character may be the NUL itself: the name is then "COM"
            // and the number one that no port has.
            target.port_name.assign(text, length >= 4 ? 4 : 3);
            target.port_number = static_cast<std::int32_t>(static_cast<unsigned char>(text[3])) - '0';
            target.baud = length > 5 ? parse_ulong32(text + 5, 0) : 0;
        }
    } else if (std::strncmp(text, "USB", 3) == 0) {
        target.kind = LinkKind::usb;
        target.usb_variant = std::strncmp(text + 3, "=QIRA", 5) == 0;
    } else {
        target.kind = LinkKind::tcp;
        if (length > 2) target.host.assign(text + 2);
    }
    return target;
}

}  // namespace probelink
