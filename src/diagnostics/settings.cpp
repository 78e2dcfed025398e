#include "diagnostics/settings.h"

namespace probelink {

// The settings file is not read or written yet: comm_timeout keeps its value.
void read_comm_timeout() {}
void write_comm_timeout() {}

}  // namespace probelink
