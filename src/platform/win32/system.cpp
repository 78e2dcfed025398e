/*
 * Reads the Windows major version and environment variables, telling an unset variable from an
 * empty one.
 */
#include "platform/system.h"

#include <windows.h>

namespace probelink {

std::optional<int> windows_major_version() { return static_cast<int>(LOBYTE(LOWORD(GetVersion()))); }

std::optional<std::string> environment_variable(const char* name) {
    std::string value(256, '\0');
    for (;;) {
        // Zero is also the length of an empty value; a stale error must not make it look unset.
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableA(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        // 300 characters give 301 here, then 300 on the next pass.
        value.resize(n);  // n counts the terminating NUL when the value did not fit
    }
}

}  // namespace probelink
