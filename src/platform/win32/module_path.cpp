#include <windows.h>

#include "platform/module.h"

namespace probelink {

// GetModuleFileNameA on the kept module handle (null, the program, when the
// library is linked in statically), with a buffer that grows until the whole
// path fits.
std::string system_module_path() {
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD n =
            GetModuleFileNameA(static_cast<HMODULE>(module_handle()), path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

}  // namespace probelink
