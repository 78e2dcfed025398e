/*
 * Keeps the module handle in an atomic and a path override behind a mutex; module_path gives the
 * override when one is set, else the platform's answer.
 */
#include "platform/module.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace probelink {
namespace {
std::atomic<void*> handle{nullptr};
std::mutex override_mutex;
std::optional<std::string> override_path;
}  // namespace

void set_module_handle(void* h) { handle.store(h); }
void* module_handle() { return handle.load(); }

std::string module_path() {
    {
        // The lock ends with this block, so system_module_path runs without it.
        std::lock_guard<std::mutex> lock(override_mutex);
        if (override_path) return *override_path;
    }
    return system_module_path();
}

void set_module_path_for_tests(const char* path) {
    std::lock_guard<std::mutex> lock(override_mutex);
    if (path != nullptr) {
        override_path = path;
    } else {
        override_path.reset();
    }
}

}  // namespace probelink
