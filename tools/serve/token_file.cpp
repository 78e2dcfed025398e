/*
 * Gets the token with one getline and a trim; failure to open gives false.
 */
#include "token_file.h"

#include <fstream>

namespace probelink::serve {

bool read_token_file(const std::string& path, std::string& token) {
    token.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::getline(in, token);
    const std::size_t first = token.find_first_not_of(" \t\r\n");
    const std::size_t last = token.find_last_not_of(" \t\r\n");
    // A line of blanks alone leaves first at npos: empty token, still true.
    token = first == std::string::npos ? "" : token.substr(first, last - first + 1);
    return true;
}

}  // namespace probelink::serve
