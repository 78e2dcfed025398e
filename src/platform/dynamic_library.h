// Dynamic libraries: load one by path, look up a symbol, unload.
#pragma once

#include <string>

namespace probelink {

// The loaded library, or null; `error` says why not.
void* library_load(const std::string& path, std::string& error);
void* library_symbol(void* library, const char* name);
void library_unload(void* library);

}  // namespace probelink
