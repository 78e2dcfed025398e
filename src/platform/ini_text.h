// The text of an INI file, read and changed as the Windows private-profile
// calls read and change it: sections and keys found without regard to case,
// blanks around keys and values ignored, one pair of quotes around a value
// dropped, the first match taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace probelink {

std::optional<std::string> ini_get(std::string_view text, std::string_view section, std::string_view key);

// The text with `key` of `section` set to `value`: the key's line replaced,
// or a line added after the section's last entry, or the section added at the
// end. Every other line stays as it was, line ends included.
std::string ini_set(std::string_view text, std::string_view section, std::string_view key, std::string_view value);

}  // namespace probelink
