// Ctrl-C, apart from how the system delivers it (cli_system_*.cpp).
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "cli_system.h"

namespace probelink::cli {
namespace {

std::mutex& guard() {
    static std::mutex* m = new std::mutex;  // never destroyed: the handler may run as the process ends
    return *m;
}
bool in_call = false;
int count = 0;                // under guard(): what the run sees
std::atomic<int> arrived{0};  // every one, so that a second ends at once
void (*on_call_interrupted)() = nullptr;

}  // namespace

void interrupt_arrived() {
    // The first may be held up (stdout can block on a full pipe); a second
    // does not wait for it.
    if (arrived.fetch_add(1) >= 1) std::_Exit(130);
    std::lock_guard<std::mutex> lock(guard());
    ++count;
    if (in_call) {
        if (on_call_interrupted != nullptr) on_call_interrupted();
        std::fflush(stdout);
        std::fflush(stderr);
        std::_Exit(130);
    }
}

bool interrupted() {
    std::lock_guard<std::mutex> lock(guard());
    return count > 0;
}

bool interrupt_call_begin() {
    std::lock_guard<std::mutex> lock(guard());
    if (count > 0) return false;
    in_call = true;
    return true;
}

void interrupt_call_end() {
    std::lock_guard<std::mutex> lock(guard());
    in_call = false;
}

void interrupt_install(void (*during_call)()) {
    on_call_interrupted = during_call;
    interrupt_watch();
}

}  // namespace probelink::cli
