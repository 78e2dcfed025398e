// Records of the command log for any request copy and reply view: nothing
// may be read past the 4096 bytes of the copy or past what the reply view is
// known to hold. The input is short and says where its bytes go: a request
// head, a reply, and how much of the reply view is known, so that the reply
// bytes are reached without inputs of 4 KiB. The log is opened once and
// started afresh now and then, not once per input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diagnostics/command_log.h"
#include "entry/exchange.h"
#include "platform/module.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace probelink;
    static std::uint8_t answer[8];
    static unsigned inputs = 0;
    if (inputs++ % 4096 == 0) {  // keeps the file small
        std::system("mkdir -p /tmp/probelink-command-log-fuzz");
        set_module_path_for_tests("/tmp/probelink-command-log-fuzz/probelink-module");
        log_control(1, answer);
    }
    if (size < 4) return 0;
    // The reply view's known length, 8 to 65546 (the library's bounds).
    const std::size_t known = 8 + (static_cast<std::size_t>(data[0]) << 8 | data[1]) % 65539;
    const std::size_t head = std::min<std::size_t>(data[2] & 0x7F, size - 3);
    const bool repeat = (data[2] & 0x80) != 0;
    data += 3;
    size -= 3;

    // The request copy: the head from the input (at most 127 bytes, as the
    // copy holds at most 128 of a request), the rest zero or, when the third
    // byte's top bit says so, the head repeated, so that counts deep in the
    // copy are reached too.
    std::vector<std::uint8_t> request(request_copy_size, 0);
    std::memcpy(request.data(), data, head);
    if (head > 0 && repeat) {
        for (std::size_t i = head; i < request.size(); ++i) request[i] = data[i % head];
    }
    // The reply view: exactly as long as it is known to be, from what the
    // input has left, repeated.
    std::vector<std::uint8_t> reply(known, 0);
    const std::uint8_t* rest = data + head;
    const std::size_t rest_size = size - head;
    if (rest_size > 0) {
        for (std::size_t i = 0; i < known; ++i) reply[i] = rest[i % rest_size];
    }
    log_exchange(request.data(), reply.data(), known);
    return 0;
}
