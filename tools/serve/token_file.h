// The shared token of probelink-serve and the remote driver library: the
// first line of a file of its own, without the blanks around it.
#pragma once

#include <string>

namespace probelink::serve {

// False when the file cannot be read; the token may then be empty.
bool read_token_file(const std::string& path, std::string& token);

}  // namespace probelink::serve
