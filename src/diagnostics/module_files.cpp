/*
 * Swaps the file name in the module's path for another; the kept separator lets the name join
 * directly.
 */
#include "diagnostics/module_files.h"

#include "platform/module.h"

namespace probelink {

std::string module_file_path(const char* name) {
    std::string path = module_path();
    if (path.empty()) return {};
    const std::size_t separator = path.find_last_of("/\\");
    if (separator != std::string::npos) path.resize(separator + 1);
    return path + name;
}

}  // namespace probelink
