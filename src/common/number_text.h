// Number parsing with the rules of the C library's strtoul on a platform
// whose unsigned long has 32 bits, the same in every build.
#pragma once

#include <cstdint>

namespace probelink {

// Leading white space is skipped; an optional '+' or '-' follows ('-' negates
// modulo 2^32); base 0 takes "0x"/"0X" as hexadecimal and a leading 0 as
// octal, otherwise decimal. Parsing stops at the first character that is not
// part of the number; no digits give 0; a value beyond 32 bits gives
// 0xFFFFFFFF. `base` is 0, 10 or 16.
std::uint32_t parse_ulong32(const char* text, int base);

}  // namespace probelink
