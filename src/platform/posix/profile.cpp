/*
 * Reads and writes single INI values by passing the text of the whole file through ini_get and
 * ini_set. Nothing is cached: each call reads the file again.
 */
#include "platform/profile.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/ini_text.h"

namespace probelink {
namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

std::string read_profile_string(const char* section, const char* key, const char* fallback, const std::string& path,
                                std::size_t size) {
    std::string value = fallback;
    if (const auto text = read_file(path)) {
        if (auto found = ini_get(*text, section, key)) value = std::move(*found);
    }
    // `size` counts a terminating null, so 5 leaves room for 4 characters. Zero must return first,
    // or size - 1 would wrap. The fallback is cut too.
    if (size == 0) return {};
    if (value.size() > size - 1) value.resize(size - 1);
    return value;
}

// Written to a new file beside the old one and then moved over it, so that a
// failed write never leaves half a file.
void write_profile_string(const char* section, const char* key, const std::string& value, const std::string& path) {
    // A missing file counts as empty text, so the first write creates it with just this section
    // and key.
    const std::string text = ini_set(read_file(path).value_or(""), section, key, value);
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << text;
        // Flushing brings out errors of buffered writes while the old file is still in place.
        out.flush();
        if (!out) {
            out.close();
            std::remove(temporary.c_str());
            return;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) std::remove(temporary.c_str());
}

}  // namespace probelink
