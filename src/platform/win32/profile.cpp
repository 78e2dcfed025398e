/*
 * Reads and writes single INI-file values as strings through the Windows profile calls.
 */
#include "platform/profile.h"

#include <windows.h>

#include <vector>

namespace probelink {

std::string read_profile_string(const char* section, const char* key, const char* fallback, const std::string& path,
                                std::size_t size) {
    // The call counts its terminator in `size`: 4 gives at most 3 characters. The spare zero ends
    // the text even at size 0.
    std::vector<char> value(size + 1, '\0');
    GetPrivateProfileStringA(section, key, fallback, value.data(), static_cast<DWORD>(size), path.c_str());
    return value.data();
}

void write_profile_string(const char* section, const char* key, const std::string& value, const std::string& path) {
    // An empty value still passes a non-null pointer, so the key stays; null would delete it.
    WritePrivateProfileStringA(section, key, value.c_str(), path.c_str());
}

}  // namespace probelink
