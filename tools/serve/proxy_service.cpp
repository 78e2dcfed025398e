#include "proxy_service.h"

namespace probelink::serve {

int run_proxy_service(const ProxyServiceOptions& options, const std::atomic<bool>&) {
    if (options.complain) options.complain("the proxy is not built yet");
    return 1;
}

}  // namespace probelink::serve
