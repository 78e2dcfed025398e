// Records of the command log for any request copy and reply view: nothing
// may be read past the 4096 bytes of the copy or past what the reply view is
// known to hold.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "diagnostics/command_log.h"
#include "entry/exchange.h"
#include "platform/module.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace probelink;
    if (size < 3) return 0;
    const std::size_t known = 8 + (data[0] | data[1] << 8) % 2048;
    data += 2;
    size -= 2;
    std::vector<std::uint8_t> request(request_copy_size, 0);
    std::memcpy(request.data(), data, std::min(size, request.size()));
    std::vector<std::uint8_t> reply(known, 0);
    if (size > request.size()) std::memcpy(reply.data(), data + request.size(), std::min(size - request.size(), known));

    static std::uint8_t answer[8];
    set_module_path_for_tests("/tmp/probelink-fuzz-module");  // the log goes to /tmp/pp.log
    log_control(1, answer);
    log_exchange(request.data(), reply.data(), known);
    log_control(3, answer);
    return 0;
}
