// The system's reason for the call that failed last, in words, for the
// messages of the tools: strerror(errno) on POSIX; on Windows the WinSock
// message with its code ("Only one usage of each socket address ... (10048)").
#pragma once

#include <string>

namespace probelink::capture {

// Take it right after the failed call: another call may change it.
std::string system_reason();

}  // namespace probelink::capture
