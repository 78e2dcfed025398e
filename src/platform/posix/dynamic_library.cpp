#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace probelink {

void* library_load(const std::string& path, std::string& error) {
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        error = why != nullptr ? why : "dlopen failed";
    }
    return library;
}

void* library_symbol(void* library, const char* name) { return dlsym(library, name); }

void library_unload(void* library) {
    if (library != nullptr) dlclose(library);
}

}  // namespace probelink
