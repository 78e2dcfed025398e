/*
 * Reports no Windows version, and copies environment variables so that unset (nullopt) differs
 * from empty.
 */
#include "platform/system.h"

#include <stdlib.h>

namespace probelink {

std::optional<int> windows_major_version() { return std::nullopt; }

std::optional<std::string> environment_variable(const char* name) {
    const char* value = getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

}  // namespace probelink
