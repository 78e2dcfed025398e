// What the library asks the system about itself: the Windows version, and
// the process's environment.
#pragma once

#include <optional>
#include <string>

namespace probelink {

// The major version of Windows (the low byte of GetVersion), or nothing on
// systems that are not Windows.
std::optional<int> windows_major_version();

// The value of an environment variable, or nothing when it is not set.
std::optional<std::string> environment_variable(const char* name);

}  // namespace probelink
