#include "platform/module.h"

#include <atomic>

namespace probelink {
namespace {
std::atomic<void*> handle{nullptr};
}

void set_module_handle(void* h) { handle.store(h); }
void* module_handle() { return handle.load(); }

}  // namespace probelink
