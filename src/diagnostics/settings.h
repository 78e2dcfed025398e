// The settings file beside the module: section Debug, key CommTimeout.
#pragma once

namespace probelink {

// Reads CommTimeout into LinkState's comm_timeout (default 10).
void read_comm_timeout();
// Writes LinkState's comm_timeout back as CommTimeout.
void write_comm_timeout();

}  // namespace probelink
