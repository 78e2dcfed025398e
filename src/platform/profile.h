// Private-profile (INI) settings files: one value read, one value written.
#pragma once

#include <cstddef>
#include <string>

namespace probelink {

// The value of `key` in `section` of the file at `path`, or `fallback` when
// the file, the section or the key is missing; at most `size` - 1 characters.
std::string read_profile_string(const char* section, const char* key, const char* fallback, const std::string& path,
                                std::size_t size);

// Sets `key` in `section` to `value`, creating the file, the section or the
// key as needed and keeping every other line. Failures are not reported.
void write_profile_string(const char* section, const char* key, const std::string& value, const std::string& path);

}  // namespace probelink
