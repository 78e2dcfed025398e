#include <dlfcn.h>
#include <stdlib.h>

#include "platform/module.h"

namespace probelink {

// The module that holds this very function: the shared library, or the
// program when the library is linked in statically.
std::string system_module_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&system_module_path), &info) == 0 || info.dli_fname == nullptr) return {};
    // The name may be relative to the directory the process started in.
    char* absolute = realpath(info.dli_fname, nullptr);
    if (absolute == nullptr) return info.dli_fname;
    std::string path = absolute;
    free(absolute);
    return path;
}

}  // namespace probelink
