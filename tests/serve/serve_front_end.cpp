// A front-end for the tests of probelink-serve: it loads a copy of the built
// library with the remote driver library beside it, pointed at a server, and
// makes cycles of connect, exchanges and disconnect, each checking that every
// reply is its own. One line for each event, flushed at once:
//   connected CYCLE MS     (ms since the program started)
//   exchanged CYCLE N      (its exchanges are over, each with its own reply)
//   failed CYCLE what      (a connect or an exchange that failed)
//   done CYCLES OK FAILED
// Exit status 0 when every cycle went well.
//
//   serve_front_end SERVER CYCLES WAIT_MS HOLD_MS TAG EXCHANGES PAUSE_MS [TOKEN_FILE]
// EXCHANGES a cycle, PAUSE_MS after each; HOLD_MS after the last.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "links/usb.h"
#include "packet/packet.h"
#include "support/library_test.h"
#include "support/loaded_library.h"

namespace fs = std::filesystem;
using probelink::testing::LoadedLibrary;

namespace {

#ifdef _WIN32
constexpr char remote_file[] = "probelink_remote_usb.dll";
#else
constexpr char remote_file[] = "probelink_remote_usb.so";
#endif

using probelink::testing::Bytes;

// "read_memory" of `count` bytes at `address`: 9 bytes out, count + 6 back
// (a count of 1 to 127: the count is signed).
Bytes read_memory(std::uint32_t address, std::uint8_t count) {
    return probelink::testing::packet_of({0x55, 0x32, static_cast<std::uint8_t>(address >> 24),
                                          static_cast<std::uint8_t>(address >> 16),
                                          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address),
                                          0, count},
                                         9);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 8) {
        std::fprintf(stderr, "usage: serve_front_end SERVER CYCLES WAIT_MS HOLD_MS TAG EXCHANGES PAUSE_MS [TOKEN_FILE]\n");
        return 2;
    }
    const auto started = std::chrono::steady_clock::now();
    const std::string server = argv[1];
    const int cycles = std::atoi(argv[2]);
    const std::string wait_ms = argv[3];
    const int hold_ms = std::atoi(argv[4]);
    const int tag = std::atoi(argv[5]);
    const int exchanges = std::atoi(argv[6]);
    const int pause_ms = std::atoi(argv[7]);
    LoadedLibrary library;
    if (!library.loaded()) {
        std::printf("failed 0 the library does not load\n");
        return 1;
    }
    fs::copy_file(fs::path(probelink::testing::program_dir()) / remote_file,
                  fs::path(library.dir()) / probelink::usb_driver_file(), fs::copy_options::overwrite_existing);
    {
        std::ofstream ini(fs::path(library.dir()) / "probelink_remote_usb.ini", std::ios::binary);
        ini << "[server]\naddress=" << server << "\nwait_ms=" << wait_ms << "\n";
        if (argc > 8) ini << "token_file=" << argv[8] << "\n";
    }
    int ok = 0;
    int failed = 0;
    Bytes reply(4096, 0);
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const std::int32_t connected = library.connect("USB");
        if (connected != 0) {
            std::printf("failed %d connect gave %d\n", cycle, static_cast<int>(connected));
            std::fflush(stdout);
            ++failed;
            library.disconnect();
            continue;
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        std::printf("connected %d %lld\n", cycle, static_cast<long long>(ms.count()));
        std::fflush(stdout);
        bool good = true;
        for (int i = 0; i < exchanges && good; ++i) {
            // A length of its own for each front-end, cycle and exchange: a
            // reply meant for another would not fit.
            const auto count = static_cast<std::uint8_t>(1 + (tag * 31 + cycle * 7 + i * 3) % 120);
            Bytes packet = read_memory(static_cast<std::uint32_t>(tag << 16 | cycle), count);
            std::fill(reply.begin(), reply.end(), 0);
            const std::int32_t result = library.call(packet, reply);
            if (result != 0 || reply[1] != 0x32 ||
                reply[count + 5] != probelink::frame_checksum(reply.data() + 1, count + 4) || reply[count + 6] != 0) {
                std::printf("failed %d exchange %d gave %d\n", cycle, i, static_cast<int>(result));
                good = false;
            }
            if (pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        }
        if (good) {
            std::printf("exchanged %d %d\n", cycle, exchanges);
            std::fflush(stdout);
        }
        if (hold_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
        library.disconnect();
        good ? ++ok : ++failed;
    }
    std::printf("done %d %d %d\n", cycles, ok, failed);
    return failed == 0 ? 0 : 1;
}
