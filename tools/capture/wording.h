// Counts in messages: "1 request", "2 requests".
#pragma once

#include <string>

namespace probelink::capture {

inline std::string counted(unsigned long long n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace probelink::capture
