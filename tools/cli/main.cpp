// probelink: a command-line front-end. It loads the library by path, as a
// debugger does, connects, sends packets given as hex (or a script, or a
// command log to replay), and shows each exchange.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "entry/connect_text.h"
#include "entry/exchange_rules.h"
#include "front_end.h"
#include "packet/command_table.h"
#include "packet/packet.h"
#include "platform/dynamic_library.h"
#include "platform/module.h"
#include "platform/socket.h"
#include "probelink/probelink.h"
#include "reception/receive.h"
#include "sim_arguments.h"
#include "terminal.h"
#include "virtual_probe.h"

namespace {

using namespace probelink;
using cli::Bytes;
using Clock = std::chrono::steady_clock;

// probelink.dll, or the Linux library by its soname (libprobelink.so.0).
constexpr char library_file[] = PROBELINK_LIBRARY_FILE;

std::string directory_of(const std::string& path) {
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

std::string hex_of(const std::uint8_t* bytes, std::size_t count) {
    std::string s;
    char cell[4];
    for (std::size_t i = 0; i < count; ++i) {
        std::snprintf(cell, sizeof cell, "%02X ", bytes[i]);
        s += cell;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

// While a call runs on a terminal, one line that says how long it has waited
// of how long it may wait, rewritten in place and wiped at the end.
class WaitLine {
public:
    WaitLine(bool enabled, double limit_s) {
        if (!enabled) return;
        thread_ = std::thread([this, limit_s] {
            const Clock::time_point start = Clock::now();
            std::unique_lock<std::mutex> lock(mutex_);
            while (!done_cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
                const double waited = std::chrono::duration<double>(Clock::now() - start).count();
                if (waited < 0.3) continue;
                std::fprintf(stderr, "\r  waiting %.1f s of at most %.0f s ", waited, limit_s);
                std::fflush(stderr);
                shown_ = true;
            }
            if (shown_) std::fprintf(stderr, "\r%40s\r", "");
        });
    }
    ~WaitLine() {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    bool shown_ = false;
    std::thread thread_;
};

struct Session {
    probelink_do_command_fn do_command = nullptr;
    LinkKind kind = LinkKind::tcp;
    ProbeVersion version;
    int multiplier = 1;
    bool terminal = false;
};

double read_wait_s(const Session& s) { return wait_slices(s.kind, s.multiplier) * wait_slice_ms / 1000.0; }

// One exchange: runs it and prints what it was and what came of it.
std::int32_t exchange(Session& s, const Bytes& given) {
    Bytes packet(static_cast<std::size_t>(max_send_length) + 16, 0);
    std::copy(given.begin(), given.end(), packet.begin());
    Bytes reply(static_cast<std::size_t>(max_reply_length) + 16, 0);

    std::int32_t send = 2048;
    std::int32_t reply_length = 5;
    std::string name = "command";
    bool refused = false;
    if (is_frame_marker(packet[0])) {
        refused = compute_lengths(packet.data(), {s.version.major(), s.kind == LinkKind::usb}, send, reply_length) ==
                  LengthResult::refused;
    }
    const CommandInfo* row = find_command(packet[1]);
    if (row != nullptr && row->name != nullptr) name = row->name;
    const bool local = is_frame_marker(packet[0]) && packet[1] == command::log_control;
    if (local) reply_length = 5;
    const double limit = local ? 1 : long_wait_applies(packet.data()) ? 60 + read_wait_s(s) : read_wait_s(s);

    const Clock::time_point start = Clock::now();
    std::int32_t result;
    {
        WaitLine wait(s.terminal, limit);
        result = s.do_command(packet.data(), reply.data());
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    std::printf("%s  send %d  reply %d  %s  %.2f ms\n", name.c_str(),
                refused ? 0
                : local ? 0
                        : send,
                refused ? 0 : reply_length, cli::result_name(result).c_str(), ms);
    if (result == 0) {
        std::printf("  reply %s\n", hex_of(reply.data(), static_cast<std::size_t>(reply_length)).c_str());
        if (!local && reply[1] == command::get_version) {
            s.version.word = static_cast<std::uint32_t>(reply[4] | reply[5] << 8 | reply[6] << 16 | reply[7] << 24);
            std::printf("  version %d.%d.%d\n", s.version.major(), s.version.minor(), s.version.patch());
        }
        const std::int32_t m = wait_multiplier_for(packet[2]);
        if (s.kind == LinkKind::tcp && reply[1] == command::initialize_multiple_target && m != 0) s.multiplier = m;
    } else if (packet[3] == 0x1B && given.size() > 3 && given[3] != 0x1B) {
        std::printf("  the send failed: the packet is marked with 0x1B in byte 3\n");
    }
    return result;
}

std::int32_t connect(Session& s, const std::string& text) {
    Bytes packet(text.size() + 8, 0);
    std::copy(text.begin(), text.end(), packet.begin() + 1);
    s.kind = parse_connect_text(text.c_str()).kind;
    s.multiplier = 1;
    const double limit = s.kind == LinkKind::tcp ? 7 : s.kind == LinkKind::serial ? 3 : 1;
    const Clock::time_point start = Clock::now();
    std::int32_t result;
    {
        WaitLine wait(s.terminal, limit);
        result = s.do_command(packet.data(), nullptr);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("connect \"%s\"  %s  %.2f ms\n", text.c_str(), cli::result_name(result).c_str(), ms);
    return result;
}

std::int32_t log_control(Session& s, std::uint8_t sub) {
    std::uint8_t packet[8] = {0x55, command::log_control, sub};
    std::uint8_t reply[8] = {};
    s.do_command(packet, reply);
    return reply[3];
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "probelink: talks to a debug probe through the probelink library, as a debugger does.\n"
        "Packets are hex bytes (\"55 01 00\" or 550100), one an argument or one a line of a\n"
        "script; a command log of the library is accepted as a script and replayed."};
    std::string library;
    std::string connect_text;
    bool use_sim = false;
    std::string script;
    bool log = false;
    std::vector<std::string> hex_packets;
    sim::SimArguments sim_args;

    app.set_version_flag("--version", "probelink " PROBELINK_VERSION);
    app.add_option("--library", library,
                   "the library to load (default: beside this program, else where the install put it)");
    auto* connect_option = app.add_option("--connect", connect_text,
                                          "connect text: \"COM3,115200\", \"USB\", \"xxHOST\" or \"xxHOST:PORT\"");
    auto* sim_option = app.add_flag("--sim", use_sim, "start the virtual probe on a free loopback port and use it");
    connect_option->excludes(sim_option);
    app.add_option("--script", script, "a file of packets, one a line, or a command log to replay")
        ->check(CLI::ExistingFile);
    app.add_flag("--log", log, "switch the library's command log on for the run");
    app.add_option("packets", hex_packets, "packets as hex, sent before those of the script");
    sim_args.add_to(app, "--sim-");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int shown = app.exit(e);  // prints the help, or the problem
        return shown == 0 ? 0 : 2;
    }

    if (connect_text.empty() && !use_sim) {
        std::cerr << "probelink: say where the probe is: --connect TEXT, or --sim for the virtual probe\n";
        return 2;
    }
    std::vector<Bytes> packets;
    for (std::size_t i = 0; i < hex_packets.size(); ++i) {
        std::string why;
        auto p = cli::parse_hex(hex_packets[i], why);
        if (!p) {
            std::cerr << "probelink: packet " << i + 1 << " \"" << hex_packets[i] << "\": " << why << "\n";
            return 2;
        }
        packets.push_back(*p);
    }
    if (!script.empty()) {
        std::ifstream in(script, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in) {
            std::cerr << "probelink: cannot read the script " << script << "\n";
            return 2;
        }
        std::string why;
        auto from_script = cli::parse_script(text.str(), why);
        if (!from_script) {
            std::cerr << "probelink: script " << script << ", " << why << "\n";
            return 2;
        }
        packets.insert(packets.end(), from_script->begin(), from_script->end());
    }
    sim::SimOptions sim_options;
    if (std::string why; !sim_args.to_options("--sim-", sim_options, why)) {
        std::cerr << "probelink: " << why << "\n";
        return 2;
    }

    std::string error;
    void* loaded = nullptr;
    if (library.empty()) {
        // The one beside this program (the build tree, the Windows archive),
        // else the installed one, found from the installed program.
        const std::string here = directory_of(system_module_path());
        library = here + library_file;
        loaded = library_load(library, error);
        const std::string installed = here + PROBELINK_INSTALLED_LIBRARY_DIR + library_file;
        if (loaded == nullptr && installed != library) {
            std::string installed_error;
            loaded = library_load(installed, installed_error);
            if (loaded != nullptr) library = installed;
        }
    } else {
        loaded = library_load(library, error);
    }
    Session s;
    if (loaded != nullptr)
        s.do_command = reinterpret_cast<probelink_do_command_fn>(library_symbol(loaded, "do_command"));
    if (s.do_command == nullptr) {
        std::cerr << "probelink: cannot load " << library << ": " << (loaded ? "no do_command in it" : error) << "\n";
        return 1;
    }
    s.terminal = cli::stderr_is_terminal();
    socket_layer_start();  // a front-end's part on Windows; the library never does it

    std::unique_ptr<sim::VirtualProbe> probe;
    if (use_sim) {
        probe = std::make_unique<sim::VirtualProbe>(sim_options);
        if (!probe->listen_tcp("127.0.0.1", 0)) {
            std::cerr << "probelink: the virtual probe cannot listen on loopback\n";
            return 1;
        }
        connect_text = probe->connect_text();
        std::printf("virtual probe %s on 127.0.0.1:%u (its reply bytes beyond the framing are synthetic)\n",
                    sim::version_text(sim_options.version).c_str(), probe->port());
    }

    const std::string log_path = directory_of(library) + "pp.log";
    if (log) {
        const std::int32_t status = log_control(s, 1);
        if (status == 0) {
            std::printf("command log on: %s\n", log_path.c_str());
        } else {
            std::printf("command log could not be opened (status 0x%02X)\n", status);
        }
    }

    int exit_status = 0;
    const std::int32_t connected = connect(s, connect_text);
    if (connected != 0) {
        std::fflush(stdout);
        std::cerr << "probelink: the connect to \"" << connect_text << "\" failed: " << cli::result_name(connected)
                  << " (" << connected << ")\n";
        if (s.kind == LinkKind::usb) std::cerr << "probelink: " << cli::usb_driver_report(library);
        exit_status = 1;
    } else {
        for (const Bytes& packet : packets) {
            if (exchange(s, packet) != 0) exit_status = 1;
        }
    }
    std::fflush(stdout);
    std::uint8_t disconnect[8] = {0x01};
    s.do_command(disconnect, nullptr);
    if (log) {
        log_control(s, 3);
        std::printf("command log off: %s\n", log_path.c_str());
    }
    if (probe) probe->stop();
    library_unload(loaded);
    return exit_status;
}
