/*
 * Loads a private copy of the built library and drives it through its do_command entry alone. The
 * constructor settles the directory, copies the library there, loads it and looks up the entry;
 * the destructor undoes this in reverse. Calls go straight through entry_, so a test checks
 * loaded() before making any.
 */
#include "support/loaded_library.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

#include "platform/dynamic_library.h"
#include "support/library_test.h"

namespace probelink::testing {

namespace fs = std::filesystem;

std::string program_dir() {
#ifdef _WIN32
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    return fs::path(path).parent_path().string();
#else
    return fs::read_symlink("/proc/self/exe").parent_path().string();
#endif
}

LoadedLibrary::LoadedLibrary(std::string dir) : dir_(std::move(dir)) {
    if (dir_.empty()) {
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        // Only a directory named here is removed at the end; one passed in stays, with its files,
        // for the caller.
        dir_ = (fs::temp_directory_path() / ("probelink-lib-" + std::to_string(stamp))).string();
        own_dir_ = true;
    }
    fs::create_directories(dir_);
    const fs::path library = fs::path(dir_) / PROBELINK_LIBRARY_NAME;
    fs::copy_file(fs::path(program_dir()) / PROBELINK_LIBRARY_NAME, library, fs::copy_options::overwrite_existing);
    std::string error;
    handle_ = library_load(library.string(), error);
    // A failed load or lookup leaves entry_ null and is reported only through loaded(), whereas a
    // failed copy throws.
    if (handle_ != nullptr) entry_ = reinterpret_cast<probelink_do_command_fn>(library_symbol(handle_, "do_command"));
}

LoadedLibrary::~LoadedLibrary() {
    // Unloaded before the directory is removed, because Windows keeps the file of a loaded library
    // from being deleted.
    library_unload(handle_);
    if (own_dir_) {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
}

std::string LoadedLibrary::file(const char* name) const { return (fs::path(dir_) / name).string(); }

std::int32_t LoadedLibrary::connect(const std::string& text, std::uint8_t* reply) {
    Bytes packet = connect_packet(text.c_str());
    return entry_(packet.data(), reply);
}

std::int32_t LoadedLibrary::disconnect() {
    unsigned char packet[8] = {0x01};
    return entry_(packet, nullptr);
}

}  // namespace probelink::testing
