// The settings file "kestrova.ini" beside the module: section Debug, key
// CommTimeout. The value is kept and written back; nothing depends on it.
#pragma once

#include <cstdint>
#include <string>

namespace probelink {

// Reads CommTimeout into LinkState's comm_timeout: default "10", parsed as
// strtoul parses base 10 with 32 bits. Without a module path nothing is read.
void read_comm_timeout();

// Writes LinkState's comm_timeout back as CommTimeout, in signed decimal.
// Without a module path nothing is written.
void write_comm_timeout();

}  // namespace probelink
