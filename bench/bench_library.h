// The built library as the benchmarks load it: copied into a directory of
// its own (where its settings file goes) and loaded from there by path, as a
// front-end loads it.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/dynamic_library.h"
#include "probelink/probelink.h"

namespace bench {

namespace fs = std::filesystem;

// Gives a benchmark a library copy of its own and sends commands through its do_command function.
// load() has to return true before call(), connect() or disconnect(), since these go straight
// through the entry point without a check. The object holds the directory and the handle, and its
// destructor gives up both.
class Library {
public:
    bool load(const std::string& from, std::string& error) {
        // The tick count goes into the directory's name, so that runs do not share one settings
        // file.
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        dir_ = fs::temp_directory_path() / ("probelink-bench-" + std::to_string(stamp));
        std::error_code failed;
        fs::create_directories(dir_, failed);
        const fs::path copy = dir_ / fs::path(from).filename();
        fs::copy_file(from, copy, fs::copy_options::overwrite_existing, failed);
        if (failed) {
            error = "cannot copy " + from + ": " + failed.message();
            return false;
        }
        handle_ = probelink::library_load(copy.string(), error);
        if (handle_ == nullptr) return false;
        entry_ = reinterpret_cast<probelink_do_command_fn>(probelink::library_symbol(handle_, "do_command"));
        if (entry_ == nullptr) error = "no do_command in " + from;
        return entry_ != nullptr;
    }
    ~Library() {
        // Unloaded before the directory goes, because Windows does not delete the file of a DLL
        // that is still loaded.
        probelink::library_unload(handle_);
        std::error_code ignored;
        if (!dir_.empty()) fs::remove_all(dir_, ignored);
    }

    void* handle() const { return handle_; }
    std::int32_t call(std::uint8_t* packet, std::uint8_t* reply) { return entry_(packet, reply); }
    const fs::path& dir() const { return dir_; }
    std::int32_t connect(std::uint16_t port) { return connect_text("xx127.0.0.1:" + std::to_string(port)); }
    std::int32_t connect_text(const std::string& text) {
        std::vector<std::uint8_t> packet(text.size() + 10, 0);
        std::memcpy(packet.data() + 1, text.data(), text.size());
        std::uint8_t reply[8] = {};
        return entry_(packet.data(), reply);
    }
    std::int32_t disconnect() {
        std::uint8_t packet[8] = {0x01};
        return entry_(packet, nullptr);
    }

private:
    fs::path dir_;
    void* handle_ = nullptr;
    probelink_do_command_fn entry_ = nullptr;
};

}  // namespace bench
