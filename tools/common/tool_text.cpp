/*
 * Builds message fragments: a count with its noun, and an error code turned into words.
 * system_reason fetches the thread's last error and passes it to system_text, which does the
 * wording for both platforms.
 */
#include "tool_text.h"

#ifdef _WIN32
#include <winsock2.h>  // brings windows.h
#else
#include <cerrno>
#include <cstring>
#endif

namespace probelink::tools {

std::string counted(long long n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string system_text(unsigned long error) {
#ifdef _WIN32
    char text[256] = "";
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    // FormatMessageA returns 0 on failure, which leaves s empty; the fallback below then gives,
    // for example, "error (10048)".
    std::string s(text, n);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    if (s.empty()) s = "error";
    return s + " (" + std::to_string(error) + ")";
#else
    return std::strerror(static_cast<int>(error));
#endif
}

std::string system_reason() {
#ifdef _WIN32
    return system_text(static_cast<unsigned long>(WSAGetLastError()));
#else
    return system_text(static_cast<unsigned long>(errno));
#endif
}

}  // namespace probelink::tools
