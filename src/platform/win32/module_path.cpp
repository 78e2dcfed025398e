#include <windows.h>

#include "platform/module.h"
#include "platform/win32/module_file.h"

namespace probelink {

std::string module_file(HMODULE module) {
    std::string path(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = GetModuleFileNameA(module, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) return {};
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

// The kept module handle is null, the program, when the library is linked in
// statically.
std::string system_module_path() { return module_file(static_cast<HMODULE>(module_handle())); }

}  // namespace probelink
