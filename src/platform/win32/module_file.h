// GetModuleFileNameA of a module, for the Win32 sources of the platform layer.
#pragma once

#include <windows.h>

#include <string>

namespace probelink {

// The full path of `module` (null: the program), with a buffer that grows
// until the whole path fits; empty when the system cannot tell it.
std::string module_file(HMODULE module);

}  // namespace probelink
