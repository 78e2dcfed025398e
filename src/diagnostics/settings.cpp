/*
 * Moves one number between an ini file beside the module and the shared link state; both
 * directions rebuild the path and do nothing without one.
 */
#include "diagnostics/settings.h"

#include "common/number_text.h"
#include "diagnostics/module_files.h"
#include "platform/profile.h"
#include "state/link_state.h"

namespace probelink {
namespace {

constexpr char settings_file[] = "kestrova.ini";
constexpr char section[] = "Debug";
constexpr char key[] = "CommTimeout";
constexpr char fallback[] = "10";
constexpr std::size_t value_size = 63;  // at most 62 characters reach the parse

}  // namespace

void read_comm_timeout() {
    const std::string path = module_file_path(settings_file);
    if (path.empty()) return;
    const std::string value = read_profile_string(section, key, fallback, path, value_size);
    // The cast turns 4294967295 into -1, which is written back as "-1" and, parsed as strtoul
    // does, reads as -1 again.
    link_state().comm_timeout = static_cast<std::int32_t>(parse_ulong32(value.c_str(), 10));
}

void write_comm_timeout() {
    const std::string path = module_file_path(settings_file);
    if (path.empty()) return;
    write_profile_string(section, key, std::to_string(link_state().comm_timeout), path);
}

}  // namespace probelink
