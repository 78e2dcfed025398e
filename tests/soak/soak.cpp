// Connect / exchange / disconnect cycles through the built library, loaded by
// path as a front-end loads it, against the virtual probe in this process
// (whose own descriptors and threads count too, so it must not leak either)
// or a probe that a connect text names. Every
// so many cycles it prints what the process holds: descriptors (on Windows:
// handles, from the system's handle table), threads and resident memory. It
// fails when an exchange fails, or when any of the three has grown at the end
// over what it was at the first report (resident memory by more than a small
// slack, for the allocator's own caches).
//
//   soak LIBRARY LINK CYCLES EVERY
//
// LINK: "tcp" (the virtual probe on loopback), "serial" (the virtual probe on
// a pseudo-terminal, as COM5 through PROBELINK_COM5; not on Windows), or a
// connect text (for example "USB" with the test driver library).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dlfcn.h>
#endif

#include "probelink/probelink.h"
#include "support/process_counts.h"
#include "virtual_probe.h"

namespace {

struct Counts {
    long descriptors = -1;
    long threads = -1;
    long resident_kb = -1;
};

#ifdef _WIN32

Counts counts() {
    Counts c;
    c.descriptors = probelink::testing::open_descriptors();
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap != INVALID_HANDLE_VALUE) {
        THREADENTRY32 t{};
        t.dwSize = sizeof t;
        c.threads = 0;
        for (BOOL ok = Thread32First(snap, &t); ok; ok = Thread32Next(snap, &t)) {
            if (t.th32OwnerProcessID == GetCurrentProcessId()) ++c.threads;
        }
        CloseHandle(snap);
    }
    PROCESS_MEMORY_COUNTERS m{};
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof m))
        c.resident_kb = static_cast<long>(m.WorkingSetSize / 1024);
    return c;
}

using Library = HMODULE;
Library load(const char* path) { return LoadLibraryA(path); }
void* symbol(Library l, const char* name) { return reinterpret_cast<void*>(GetProcAddress(l, name)); }

#else

Counts counts() {
    Counts c;
    c.descriptors = probelink::testing::open_descriptors();
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "Threads:", 8) == 0) c.threads = std::strtol(line + 8, nullptr, 10);
            if (std::strncmp(line, "VmRSS:", 6) == 0) c.resident_kb = std::strtol(line + 6, nullptr, 10);
        }
        std::fclose(f);
    }
    return c;
}

using Library = void*;
Library load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
void* symbol(Library l, const char* name) { return dlsym(l, name); }

#endif

void report(long cycle, const Counts& c) {
    std::printf("soak: %7ld cycles  descriptors %4ld  threads %3ld  resident %7ld KiB\n", cycle, c.descriptors,
                c.threads, c.resident_kb);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: soak LIBRARY LINK CYCLES EVERY\n");
        return 2;
    }
    probelink::sim::SimOptions options;
    options.keep_requests = false;  // they would grow with the cycles
    probelink::sim::VirtualProbe probe(options);
    std::string text = argv[2];
    if (text == "tcp") {
        if (!probe.listen_tcp("127.0.0.1", 0)) {
            std::fprintf(stderr, "soak: the virtual probe cannot listen\n");
            return 1;
        }
        text = probe.connect_text();
    } else if (text == "serial") {
        std::string error;
        if (!probe.open_serial("", error)) {
            std::fprintf(stderr, "soak: no serial line for the virtual probe: %s\n", error.c_str());
            return 1;
        }
#ifndef _WIN32
        setenv("PROBELINK_COM5", probe.serial_name().c_str(), 1);
#endif
        text = "COM5,115200";
    }
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);  // the front-end's part
#endif
    const Library library = load(argv[1]);
    const auto entry = library ? reinterpret_cast<probelink_do_command_fn>(symbol(library, "do_command")) : nullptr;
    if (entry == nullptr) {
        std::fprintf(stderr, "soak: cannot load %s\n", argv[1]);
        return 1;
    }
    const long cycles = std::strtol(argv[3], nullptr, 10);
    const long every = std::max(1L, std::strtol(argv[4], nullptr, 10));

    std::vector<unsigned char> connect(text.size() + 8, 0);
    std::memcpy(connect.data() + 1, text.data(), text.size());
    unsigned char disconnect[8] = {0x01};
    unsigned char reply[64];

    Counts first;
    Counts last;
    const auto start = std::chrono::steady_clock::now();
    for (long cycle = 1; cycle <= cycles; ++cycle) {
        unsigned char version[8] = {0x55, 0x01, 0x00};
        const std::int32_t c = entry(connect.data(), nullptr);
        const std::int32_t r = c == 0 ? entry(version, reply) : c;
        entry(disconnect, nullptr);
        if (r != 0) {
            std::fprintf(stderr, "soak: cycle %ld: %s gave %d\n", cycle, c == 0 ? "get_version" : "the connect", r);
            return 1;
        }
        if (cycle % every == 0) {
            last = counts();
            if (cycle == every) first = last;
            report(cycle, last);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("soak: %ld cycles in %.1f s\n", cycles, seconds);
    constexpr long resident_slack_kb = 256;
    const auto grown = [&](const Counts& c) {
        return c.descriptors > first.descriptors || c.threads > first.threads ||
               c.resident_kb > first.resident_kb + resident_slack_kb;
    };
    // The virtual probe's thread for the last connection may still be on its
    // way out on a busy machine: what grew must still be there a moment later.
    for (int i = 0; i < 20 && grown(last); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        last = counts();
    }
    if (grown(last)) {
        report(cycles, last);
        std::printf("soak: GROWN after the first %ld cycles\n", every);
        return 1;
    }
    std::printf("soak: flat after the first %ld cycles\n", every);
    return 0;
}
