// The text of a connect packet: which link, and where.
#pragma once

#include "state/connect_target.h"

namespace probelink {

// Parses the NUL-terminated text that a connect packet carries from byte 1.
// Never reads past the NUL.
//
// Serial ("COM..."): when the characters at index 3 and 4 are both decimal
// digits, the port number is the run of digits from index 3 (a run too long
// for 32 bits gives the largest number, which names no port), the one
// character after the run is the separator, and the baud text follows it
// ("COM12,9600"; "COM123" has no baud text). Otherwise the port is the one
// character at index 3 (its code minus that of '0': "COMA" is port 17, "COM"
// alone -48), index 4 is the separator and the baud text starts at index 5.
// No baud text gives 0.
ConnectTarget parse_connect_text(const char* text);

}  // namespace probelink
