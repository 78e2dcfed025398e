// Words shared by the messages of the tools.
#pragma once

#include <string>

namespace probelink::tools {

// "1 request", "2 requests": `n` and the noun, singular or plural.
std::string counted(long long n, const std::string& one, const std::string& many);

// A system error code in words: strerror on POSIX; on Windows the system's
// message with its code ("Only one usage of each socket address ... (10048)").
std::string system_text(unsigned long error);

// The system's reason for the socket call that failed last (errno, or
// WSAGetLastError on Windows). Take it right after the failed call: another
// call may change it.
std::string system_reason();

}  // namespace probelink::tools
