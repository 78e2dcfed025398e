// Connect / exchange / disconnect cycles through the built library, loaded by
// path as a front-end loads it, against the virtual probe in this process
// (whose own descriptors and threads count too, so it must not leak either)
// or a probe that a connect text names. Every so many cycles it prints what
// the process holds: descriptors (on Windows: handles, less those of the
// runtime's own locks, as open_handles says), threads and resident memory.
// It fails when an exchange fails, or when any of the three has grown at the
// end over what it was at the first report (resident memory by more than a
// small slack, for the allocator's own caches), and then names the
// descriptors that are new. Each count first waits for the virtual probe to
// have ended its side of the connections that the library has ended, so
// that every count finds the same state.
//
//   soak LIBRARY LINK CYCLES EVERY
//
// LINK: "tcp" (the virtual probe on loopback), "serial" (the virtual probe on
// a pseudo-terminal, as COM5 through PROBELINK_COM5; on Windows on the COM
// port PROBELINK_TEST_PEER_COM, the library on PROBELINK_TEST_COM),
// "usb=DRIVER" (the test driver library DRIVER, copied into a folder of its
// own and named by PROBELINK_USB_DRIVER, forwarding to the virtual probe), or
// a connect text.
//
// Built as soak_scaled, it runs the library's code linked into itself instead
// (LIBRARY is then "-"), with the connect's waits at a hundredth and the
// exchange's at a tenth: a serial connect settles 20 ms instead of 2 s, so
// that serial runs of thousands of cycles take minutes.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
// winsock2.h before windows.h, which would bring in the old socket header.
#include <winsock2.h>
//
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <filesystem>
#include <fstream>

#include "probelink/probelink.h"
#include "support/process_counts.h"
#include "virtual_probe.h"

#ifdef SOAK_IN_PROCESS
#include "platform/clock.h"
#endif

namespace {

using Counts = probelink::testing::ProcessCounts;

#ifdef _WIN32

using Library = HMODULE;
[[maybe_unused]] Library load(const char* path) { return LoadLibraryA(path); }
[[maybe_unused]] void* symbol(Library l, const char* name) { return reinterpret_cast<void*>(GetProcAddress(l, name)); }

#else

using Library = void*;
[[maybe_unused]] Library load(const char* path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
[[maybe_unused]] void* symbol(Library l, const char* name) { return dlsym(l, name); }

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
    // Whether the virtual probe serves each cycle on a connection of its own
    // (TCP, and USB through the test driver, which closes it at the
    // disconnect), which it has ended once the count waits for it.
    bool connection_a_cycle = false;
    if (text.rfind("usb=", 0) == 0) {
        connection_a_cycle = true;
        if (!probe.listen_tcp("127.0.0.1", 0)) {
            std::fprintf(stderr, "soak: the virtual probe cannot listen\n");
            return 1;
        }
        namespace fs = std::filesystem;
        const fs::path source = text.substr(4);
        const fs::path folder = fs::temp_directory_path() / ("probelink-soak-usb-" + std::to_string(probe.port()));
        std::error_code error;
        fs::create_directories(folder, error);
        const fs::path driver = folder / source.filename();
        fs::copy_file(source, driver, fs::copy_options::overwrite_existing, error);
        if (error) {
            std::fprintf(stderr, "soak: cannot copy %s: %s\n", source.string().c_str(), error.message().c_str());
            return 1;
        }
        std::ofstream(folder / "test-driver.txt") << "probe=127.0.0.1:" << probe.port() << "\n";
#ifdef _WIN32
        // Under Wine each load of the test driver (its toolchain's static
        // pthread runtime) leaves a thread handle and an event behind, with
        // no thread and no call at all: held loaded here, the library's
        // load and unload at each connect and disconnect only count.
        if (LoadLibraryA(driver.string().c_str()) == nullptr) {
            std::fprintf(stderr, "soak: cannot load %s\n", driver.string().c_str());
            return 1;
        }
        SetEnvironmentVariableA("PROBELINK_USB_DRIVER", driver.string().c_str());
#else
        setenv("PROBELINK_USB_DRIVER", driver.string().c_str(), 1);
#endif
        text = "USB";
    } else if (text == "tcp") {
        if (!probe.listen_tcp("127.0.0.1", 0)) {
            std::fprintf(stderr, "soak: the virtual probe cannot listen\n");
            return 1;
        }
        text = probe.connect_text();
        connection_a_cycle = true;
    } else if (text == "serial") {
        std::string error;
#ifdef _WIN32
        // Two COM ports of the prefix joined back to back (com_pair.sh).
        const char* port = std::getenv("PROBELINK_TEST_COM");
        const char* peer = std::getenv("PROBELINK_TEST_PEER_COM");
        if (port == nullptr || peer == nullptr || !probe.open_serial(std::string("\\\\.\\COM") + peer, error)) {
            std::fprintf(stderr, "soak: no COM port pair for the virtual probe: %s\n", error.c_str());
            return 1;
        }
        text = std::string("COM") + port + ",115200";
#else
        if (!probe.open_serial("", error)) {
            std::fprintf(stderr, "soak: no serial line for the virtual probe: %s\n", error.c_str());
            return 1;
        }
        setenv("PROBELINK_COM5", probe.serial_name().c_str(), 1);
        text = "COM5,115200";
#endif
    }
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);  // the front-end's part
#endif
#ifdef SOAK_IN_PROCESS
    const probelink_do_command_fn entry = &do_command;
#else
    const Library library = load(argv[1]);
    const auto entry = library ? reinterpret_cast<probelink_do_command_fn>(symbol(library, "do_command")) : nullptr;
    if (entry == nullptr) {
        std::fprintf(stderr, "soak: cannot load %s\n", argv[1]);
        return 1;
    }
#endif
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
#ifdef SOAK_IN_PROCESS
        // A serial port hands up a reply 100 ms after its last byte, which
        // the exchange's wait must outlast.
        probelink::set_time_scale_for_tests(1);
        const std::int32_t c = entry(connect.data(), nullptr);
        probelink::set_time_scale_for_tests(10);
#else
        const std::int32_t c = entry(connect.data(), nullptr);
#endif
        const std::int32_t r = c == 0 ? entry(version, reply) : c;
        entry(disconnect, nullptr);
        if (r != 0) {
            std::fprintf(stderr, "soak: cycle %ld: %s gave %d\n", cycle, c == 0 ? "get_version" : "the connect", r);
            return 1;
        }
        if (cycle % every == 0) {
            if (connection_a_cycle && !probe.wait_for_ended(static_cast<int>(cycle), std::chrono::milliseconds(5000))) {
                std::fprintf(stderr, "soak: cycle %ld: the probe has not ended its side of the connection\n", cycle);
                return 1;
            }
            last = probelink::testing::process_counts();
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
    if (grown(last)) {
        std::printf("soak: GROWN after the first %ld cycles\n", every);
        for (const auto& h : probelink::testing::handles_not_in(last.handles, first.handles)) {
            std::printf("soak: new since the first report: %s\n", probelink::testing::describe(h).c_str());
        }
        return 1;
    }
    std::printf("soak: flat after the first %ld cycles\n", every);
    return 0;
}
