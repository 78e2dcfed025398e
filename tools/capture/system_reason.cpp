/*
 * Turns the code left by the last failed call into text for a message.
 */
#include "system_reason.h"

#ifdef _WIN32
#include <winsock2.h>  // brings windows.h
#else
#include <cerrno>
#include <cstring>
#endif

namespace probelink::capture {

std::string system_reason() {
#ifdef _WIN32
    // Read first, since the calls below may change it.
    const int error = WSAGetLastError();
    // Stays empty if no message is found; the result is then " (10048)".
    char text[256] = "";
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(error), 0,
                   text, sizeof text, nullptr);
    std::string s = text;
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == '.')) s.pop_back();
    return s + " (" + std::to_string(error) + ")";
#else
    return std::strerror(errno);
#endif
}

}  // namespace probelink::capture
