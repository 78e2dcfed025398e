// Connect and disconnect, as do_command runs them.
#pragma once

#include <cstdint>

namespace probelink {

// Opens the link that the NUL-terminated connect text names, after closing a
// link that is still open. Writes the result into reply bytes 0 to 3 when
// `reply` is not null.
std::int32_t connect(const char* text, std::uint8_t* reply);

// Closes the current link and releases everything a connect made. Always 0.
std::int32_t disconnect();

// True while a connect's link has not been closed by a disconnect.
bool link_open();

}  // namespace probelink
