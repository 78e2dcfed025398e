/*
 * Builds the client's name from host and process id, and pins the loaded library with a dlopen
 * reference that dlclose drops.
 */
#include <dlfcn.h>
#include <unistd.h>

#include "remote_system.h"

namespace probelink::serve {

std::string client_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::string(host[0] != '\0' ? host : "a host") + ", process " + std::to_string(::getpid());
}

void* hold_this_library() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&hold_this_library), &info) == 0 || info.dli_fname == nullptr) return nullptr;
    // RTLD_NOLOAD maps nothing new: it adds a reference to the copy already loaded, or yields
    // null.
    return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

void release_this_library(void* held) {
    if (held != nullptr) ::dlclose(held);
}

}  // namespace probelink::serve
