// The built library as a front-end meets it: copied into a directory of the
// test's own (where its settings file and log then go) and loaded from there
// by path, its do_command looked up by name.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "probelink/probelink.h"
#include "support/process_counts.h"

namespace probelink::testing {

class LoadedLibrary {
public:
    // Copies the library that lies beside the test program into `dir` (made
    // afresh when empty) and loads it.
    explicit LoadedLibrary(std::string dir = {});
    ~LoadedLibrary();
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    bool loaded() const { return entry_ != nullptr; }
    const std::string& dir() const { return dir_; }
    std::string file(const char* name) const;

    std::int32_t call(unsigned char* packet, unsigned char* reply) { return entry_(packet, reply); }
    std::int32_t call(std::vector<std::uint8_t>& packet, std::vector<std::uint8_t>& reply) {
        return entry_(packet.data(), reply.data());
    }
    std::int32_t connect(const std::string& text, std::uint8_t* reply = nullptr);
    std::int32_t disconnect();

private:
    std::string dir_;
    bool own_dir_ = false;
    void* handle_ = nullptr;
    probelink_do_command_fn entry_ = nullptr;
};

// The directory of the running test program.
std::string program_dir();

}  // namespace probelink::testing
