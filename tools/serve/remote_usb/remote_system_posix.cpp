#include <unistd.h>

#include "remote_system.h"

namespace probelink::serve {

std::string client_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::string(host[0] != '\0' ? host : "a host") + ", process " + std::to_string(::getpid());
}

// Linked with -z nodelete: a dlclose never unmaps it.
void pin_this_library() {}

}  // namespace probelink::serve
