// The benchmark's probe peer: answers every request at once with a reply
// frame of the length that the request's header asks for (marker 0x55, the
// command code, zeros, the check byte last); a request whose frame marker is
// 0x56 after 200 us, as a probe that takes its time. It listens on two loopback
// ports: on the first it closes a connection when the client does; on the
// second it never closes its side, as a probe that ignores the end of stream.
#pragma once

#include <cstdint>

namespace bench {

// Listens, writes "ports ANSWER HOLD" and a newline to stdout, and serves one
// thread per connection. Runs until stdin ends when `until_stdin_closes`,
// else until the process is ended. Non-zero when it could not listen.
int run_peer(std::uint16_t answer_port, std::uint16_t hold_port, bool until_stdin_closes);

}  // namespace bench
