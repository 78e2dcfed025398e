// The library's own module, as the platform names it.
#pragma once

#include <string>

namespace probelink {

// Kept by the DLL's entry routine for every reason it is called with.
void set_module_handle(void* handle);
void* module_handle();

// The full path of the library's own module (the DLL, the shared library, or
// the program the library is linked into), or empty when the platform cannot
// tell it. Never cut short: a path that does not fit a buffer gets a larger one.
std::string module_path();

// The platform's answer, which module_path gives unless a test set another.
std::string system_module_path();

// For tests: the path module_path gives from now on (null: the platform's).
void set_module_path_for_tests(const char* path);

}  // namespace probelink
