// Paths of the library's own files, which live beside its module.
#pragma once

#include <string>

namespace probelink {

// The directory of the library's module, with its trailing separator (the
// right-most '/' or backslash), followed by `name`. A module path without a
// separator is kept whole and the name appended to it. Empty when the
// module's path cannot be obtained: the caller then skips its file.
std::string module_file_path(const char* name);

}  // namespace probelink
