// Settings files on the simulated platform: kept in memory, one text per
// path, and emptied with the network at the start of every run, so that a
// run never sees what an earlier run left behind (a seed replays alone as it
// ran among others) and reading them costs no system calls. The text is
// read and changed by the same INI code as real files.
#include "platform/profile.h"

#include <map>

#include "platform/ini_text.h"
#include "platform/sim_net/network.h"

namespace probelink {
namespace {

std::map<std::string, std::string>& files() {
    static std::map<std::string, std::string> texts;
    return texts;
}

}  // namespace

std::string read_profile_string(const char* section, const char* key, const char* fallback, const std::string& path,
                                std::size_t size) {
    std::string value = fallback;
    const auto file = files().find(path);
    if (file != files().end()) {
        if (auto found = ini_get(file->second, section, key)) value = std::move(*found);
    }
    if (size == 0) return {};
    if (value.size() > size - 1) value.resize(size - 1);
    return value;
}

void write_profile_string(const char* section, const char* key, const std::string& value, const std::string& path) {
    std::string& text = files()[path];
    text = ini_set(text, section, key, value);
}

namespace simulation {
void reset_profiles() { files().clear(); }
}  // namespace simulation

}  // namespace probelink
