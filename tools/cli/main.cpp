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
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "cli_system.h"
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
using cli::Packet;
using Clock = std::chrono::steady_clock;

// probelink.dll, or the Linux library by its soname (libprobelink.so.0).
constexpr char library_file[] = PROBELINK_LIBRARY_FILE;

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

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

// Whether a wait line is on the terminal now, for Ctrl-C to wipe it.
std::atomic<bool> wait_line_shown{false};

void wipe_wait_line() { std::fprintf(stderr, "\r%50s\r", ""); }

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
                wait_line_shown = true;
            }
            if (wait_line_shown.exchange(false)) wipe_wait_line();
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
    std::thread thread_;
};

// Ctrl-C during a call: the line is wiped, and the process then ends (see
// interrupt_install), which closes the link.
bool on_terminal = false;
void interrupted_during_call() {
    if (on_terminal && wait_line_shown) wipe_wait_line();
    std::fprintf(stderr, "probelink: interrupted; the link closes as the program ends\n");
}

enum class Output { normal, quiet, json };

struct Session {
    probelink_do_command_fn do_command = nullptr;
    LinkKind kind = LinkKind::tcp;
    ProbeVersion version;
    int multiplier = 1;
    Output output = Output::normal;
    std::size_t max_reply_bytes = static_cast<std::size_t>(max_reply_length);
    bool check = false;
    // The summary.
    int exchanges = 0;
    int failed = 0;
    int differ = 0;
    std::map<std::string, int> by_result;
};

double read_wait_s(const Session& s) { return wait_slices(s.kind, s.multiplier) * wait_slice_ms / 1000.0; }

// The library's result, with what the front-end saw of it: a -88 that came
// after the whole wait is a time-out, one that came before it is a link that
// failed (or a reply that answers another request).
struct ResultText {
    std::string text;     // shown with the exchange
    std::string summary;  // its group in the summary
};
ResultText result_text(std::int32_t result, double ms, double limit_s, bool send_failed) {
    if (result != PROBELINK_NO_REPLY) return {cli::result_name(result), cli::result_name(result)};
    if (send_failed) return {"no reply: link down, the send failed", "no reply: link down"};
    if (ms >= limit_s * 1000 - 50) {
        char text[80];
        std::snprintf(text, sizeof text, "no reply: timed out after %.0f ms", ms);
        return {text, "no reply: timed out"};
    }
    return {"no reply: link down (or a reply to another request)", "no reply: link down"};
}

void count(Session& s, std::int32_t result, const std::string& group) {
    ++s.exchanges;
    ++s.by_result[group];
    if (result != 0) ++s.failed;
}

// The differences between a reply and the one a log recorded, as far as the
// log holds it; empty when they agree.
std::string compare_with_log(const std::uint8_t* reply, std::size_t length, const Bytes& recorded) {
    const std::size_t n = std::min(length, recorded.size());
    std::string text;
    int shown = 0;
    int more = 0;
    char cell[64];
    for (std::size_t i = 0; i < n; ++i) {
        if (reply[i] == recorded[i]) continue;
        if (shown == 8) {
            ++more;
            continue;
        }
        std::snprintf(cell, sizeof cell, "%sbyte %zu is %02X, the log has %02X", shown ? "; " : "", i, reply[i],
                      recorded[i]);
        text += cell;
        ++shown;
    }
    if (more) text += "; and " + std::to_string(more) + " bytes more";
    return text;
}

std::int32_t connect(Session& s, const std::string& text) {
    Bytes packet(text.size() + 8, 0);
    std::copy(text.begin(), text.end(), packet.begin() + 1);
    const cli::ConnectPlan plan = cli::plan_connect(text, cli::com_device);
    s.kind = parse_connect_text(text.c_str()).kind;
    s.multiplier = 1;
    for (const std::string& warning : plan.warnings) std::fprintf(stderr, "probelink: warning: %s\n", warning.c_str());
    if (s.output == Output::normal) std::printf("connect \"%s\": %s\n", text.c_str(), plan.description.c_str());
    std::fflush(stdout);
    const double limit = s.kind == LinkKind::tcp ? 7 : s.kind == LinkKind::serial ? 3 : 1;
    const Clock::time_point start = Clock::now();
    std::int32_t result = PROBELINK_FAILED;
    if (cli::interrupt_call_begin()) {
        WaitLine wait(on_terminal && s.output != Output::json, limit);
        result = s.do_command(packet.data(), nullptr);
        cli::interrupt_call_end();
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const std::string name = cli::result_name(result);
    if (s.output == Output::json) {
        std::printf(
            "{\"command\":\"connect\",\"text\":%s,\"target\":%s,\"result\":%d,\"result_text\":%s,\"us\":%.0f}\n",
            cli::json_string(text).c_str(), cli::json_string(plan.description).c_str(), result,
            cli::json_string(name).c_str(), ms * 1000);
    } else if (s.output == Output::normal || result != 0) {
        std::printf("connect \"%s\"  %s  %.2f ms\n", text.c_str(), name.c_str(), ms);
    }
    if (result == 0 || cli::interrupted()) return result;

    // The library gives one result for every way a connect fails; the
    // reason is found here.
    std::string reason;
    if (s.kind == LinkKind::tcp) {
        if (plan.tcp_port == 0) {
            reason = "the port is out of range (decimal, 1 to 65535)";
        } else {
            reason = cli::tcp_failure_reason(plan.tcp_host, plan.tcp_port, 3000);
        }
    } else if (s.kind == LinkKind::serial) {
        reason = plan.com_number >= 1 && plan.com_number <= 256 ? cli::serial_failure_reason(plan.com_number)
                                                                : "no port has that number";
    }
    std::fflush(stdout);
    std::fprintf(stderr, "probelink: the connect to \"%s\" failed: %s (%d)%s%s\n", text.c_str(), name.c_str(), result,
                 reason.empty() ? "" : ": ", reason.c_str());
    return result;
}

std::int32_t disconnect(Session& s) {
    std::uint8_t packet[8] = {0x01};
    const Clock::time_point start = Clock::now();
    const std::int32_t result = s.do_command(packet, nullptr);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (s.output == Output::json) {
        std::printf("{\"command\":\"disconnect\",\"result\":%d,\"us\":%.0f}\n", result, ms * 1000);
    } else if (s.output == Output::normal) {
        std::printf("disconnect  %s  %.2f ms\n", cli::result_name(result).c_str(), ms);
    }
    return result;
}

// One exchange: runs it and prints what it was and what came of it.
std::int32_t exchange(Session& s, const Packet& given) {
    if (given.bytes[0] == 0x00) {
        // A connect packet: its text runs to its NUL (the buffer ends in one).
        const auto nul = std::find(given.bytes.begin() + 1, given.bytes.end(), 0);
        const std::int32_t result = connect(s, std::string(given.bytes.begin() + 1, nul));
        count(s, result, cli::result_name(result));
        return result;
    }
    if (given.bytes[0] == 0x01) {
        const std::int32_t result = disconnect(s);
        count(s, result, cli::result_name(result));
        return result;
    }

    Bytes packet(static_cast<std::size_t>(max_send_length) + 16, 0);
    std::copy(given.bytes.begin(), given.bytes.end(), packet.begin());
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
    std::int32_t result = PROBELINK_NO_REPLY;
    if (!cli::interrupt_call_begin()) return result;
    {
        WaitLine wait(on_terminal && s.output != Output::json, limit);
        result = s.do_command(packet.data(), reply.data());
    }
    cli::interrupt_call_end();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const bool send_failed = packet[3] == 0x1B && given.bytes.size() > 3 && given.bytes[3] != 0x1B;
    const ResultText shown = result_text(result, ms, limit, send_failed);
    const std::string& text = shown.text;
    count(s, result, shown.summary);
    const int shown_send = refused || local ? 0 : send;
    const int shown_reply = refused ? 0 : reply_length;
    const auto reply_count = static_cast<std::size_t>(reply_length);
    // What the library takes from a reply, followed here for the lengths and waits shown next.
    const bool new_version = result == 0 && !local && reply[1] == command::get_version;
    if (new_version) {
        s.version.word = static_cast<std::uint32_t>(reply[4] | reply[5] << 8 | reply[6] << 16 | reply[7] << 24);
    }
    const std::int32_t m = wait_multiplier_for(packet[2]);
    if (result == 0 && s.kind == LinkKind::tcp && reply[1] == command::initialize_multiple_target && m != 0) {
        s.multiplier = m;
    }

    // A log keeps at most the head of a request (its own count, at most 128
    // bytes): the rest goes out as zeros, which is said.
    const bool short_log =
        given.from_log && !refused && !local && send > 0 && given.bytes.size() < static_cast<std::size_t>(send);
    std::string differs;
    if (s.check && given.recorded_reply && result == 0) {
        differs = compare_with_log(reply.data(), reply_count, *given.recorded_reply);
        if (!differs.empty()) ++s.differ;
    }

    if (s.output == Output::json) {
        std::string line = "{\"command\":" + cli::json_string(name) + ",\"code\":" + std::to_string(packet[1]) +
                           ",\"send\":" + std::to_string(shown_send) +
                           ",\"reply_length\":" + std::to_string(shown_reply) +
                           ",\"result\":" + std::to_string(result) + ",\"result_text\":" + cli::json_string(text) +
                           ",\"us\":" + std::to_string(static_cast<long long>(ms * 1000));
        if (given.line != 0) line += ",\"line\":" + std::to_string(given.line);
        if (short_log) line += ",\"logged_request_bytes\":" + std::to_string(given.bytes.size());
        if (result == 0) line += ",\"reply\":" + cli::json_string(hex_of(reply.data(), reply_count));
        if (s.check && given.recorded_reply && result == 0) {
            line += ",\"check\":" + cli::json_string(differs.empty() ? "same" : differs);
        }
        std::printf("%s}\n", line.c_str());
        return result;
    }
    if (s.output == Output::quiet && result == 0 && differs.empty() && !short_log) return result;

    std::printf("%s  send %d  reply %d  %s  %.2f ms\n", name.c_str(), shown_send, shown_reply, text.c_str(), ms);
    if (short_log) {
        std::printf("  the log holds %zu of the request's %d bytes: the rest went out as zeros\n", given.bytes.size(),
                    send);
    }
    if (result == 0) {
        std::printf("  reply %s\n", cli::folded_hex(reply.data(), reply_count, s.max_reply_bytes, "        ").c_str());
        if (new_version) std::printf("  version %d.%d.%d\n", s.version.major(), s.version.minor(), s.version.patch());
        if (!differs.empty()) std::printf("  differs from the log: %s\n", differs.c_str());
    } else if (send_failed) {
        std::printf("  the send failed: the packet is marked with 0x1B in byte 3\n");
    }
    return result;
}

std::int32_t log_control(Session& s, std::uint8_t sub) {
    std::uint8_t packet[8] = {0x55, command::log_control, sub};
    std::uint8_t reply[8] = {};
    s.do_command(packet, reply);
    return reply[3];
}

void print_summary(const Session& s) {
    if (s.output == Output::json) {
        std::string line = "{\"summary\":{\"exchanges\":" + std::to_string(s.exchanges) +
                           ",\"failed\":" + std::to_string(s.failed) + ",\"differ\":" + std::to_string(s.differ) +
                           ",\"results\":{";
        bool first = true;
        for (const auto& [name, n] : s.by_result) {
            line += (first ? "" : ",") + cli::json_string(name) + ":" + std::to_string(n);
            first = false;
        }
        std::printf("%s}}}\n", line.c_str());
        return;
    }
    std::string line = std::to_string(s.exchanges) + (s.exchanges == 1 ? " exchange, " : " exchanges, ") +
                       std::to_string(s.failed) + " failed";
    if (s.check) line += ", " + std::to_string(s.differ) + " differ from the log";
    std::string parts;
    for (const auto& [name, n] : s.by_result) parts += (parts.empty() ? "" : ", ") + name + ": " + std::to_string(n);
    if (!parts.empty()) line += " (" + parts + ")";
    std::printf("%s\n", line.c_str());
}

const char* const help_footer =
    "Exit status:\n"
    "  0    every exchange gave 0 (and, with --check, every reply was the logged one)\n"
    "  1    an exchange or the connect failed, a reply differs from the log, or the\n"
    "       command log could not be opened\n"
    "  2    a usage error: an option, a packet or a script line that does not parse\n"
    "  130  ended by Ctrl-C (after closing the link)\n"
    "\n"
    "Examples:\n"
    "  probelink --sim \"55 01 00\" \"55 32 00 00 10 00 00 10 00\"\n"
    "      the virtual probe: get_version, then read_memory of 16 bytes\n"
    "  probelink --connect xx192.0.2.7:7000 --script session.script --stop-on-error\n"
    "      a probe on TCP port 7000 (the first two characters of a TCP text are skipped)\n"
    "  probelink --serial-device /dev/ttyUSB0 --connect COM1,115200 --replay pp.log --check --json\n"
    "      a command log sent again over a USB serial adapter, each reply compared with the log's";

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "probelink: talks to a debug probe through the probelink library, as a debugger does.\n"
        "Packets are hex bytes (\"55 01 00\" or 550100), one an argument or one a line of a\n"
        "script; a command log of the library is sent again with --replay."};
    std::string library;
    std::string connect_text;
    bool use_sim = false;
    std::string script;
    std::string replay;
    bool check = false;
    bool log = false;
    bool stop_on_error = false;
    bool json = false;
    bool quiet = false;
    bool list_ports = false;
    bool dry_run = false;
    std::string serial_device;
    std::size_t max_reply_bytes = static_cast<std::size_t>(max_reply_length);
    std::vector<std::string> hex_packets;
    sim::SimArguments sim_args;

    app.set_version_flag("--version", "probelink " PROBELINK_VERSION);
    app.footer(help_footer);
    app.add_option("--library", library,
                   "the library to load (default: beside this program, else where the install put it)");
    auto* connect_option = app.add_option("--connect", connect_text,
                                          "connect text: \"COM3,115200\", \"USB\", \"xxHOST\" or \"xxHOST:PORT\"");
    auto* sim_option = app.add_flag("--sim", use_sim, "start the virtual probe on a free loopback port and use it");
    connect_option->excludes(sim_option);
    auto* script_option = app.add_option("--script", script, "a file of hex packets, one a line ('#' starts a comment)")
                              ->check(CLI::ExistingFile);
    auto* replay_option =
        app.add_option("--replay", replay, "a command log of the library (pp.log): its requests are sent again")
            ->check(CLI::ExistingFile);
    replay_option->excludes(script_option);
    app.add_flag("--check", check, "with --replay: compare each reply with the logged one, as far as the log holds it")
        ->needs(replay_option);
    app.add_flag("--log", log, "switch the library's command log on for the run");
    app.add_flag("--stop-on-error", stop_on_error, "stop at the first exchange that fails (or differs from the log)");
    auto* json_option = app.add_flag("--json", json, "one JSON object a line per exchange, then a summary");
    app.add_flag("--quiet", quiet, "show only the exchanges that fail, and the summary")->excludes(json_option);
    app.add_option("--max-reply-bytes", max_reply_bytes, "show at most N bytes of each reply (default: all, 32 a line)")
        ->check(CLI::NonNegativeNumber);
    app.add_flag("--list-ports", list_ports, "list the serial ports present, with the connect text for each, and end");
    app.add_flag("--dry-run", dry_run, "say what the connect text opens, with its warnings, and end without connecting")
        ->needs(connect_option);
    app.add_option("--serial-device", serial_device,
                   "the device to open for the connect text's COM port, for this run (not on Windows)");
    app.add_option("packets", hex_packets, "packets as hex, sent before those of the script");
    sim_args.add_to(app, "--sim-");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int shown = app.exit(e);  // prints the help, or the problem
        return shown == 0 ? 0 : exit_usage;
    }

    if (list_ports) {
        const std::vector<cli::PortEntry> ports = cli::list_serial_ports();
        if (ports.empty()) std::printf("no serial ports found\n");
        for (const cli::PortEntry& p : ports) {
            std::printf("%s%s%s\n    probelink %s\n", p.device.c_str(), p.about.empty() ? "" : "  ", p.about.c_str(),
                        p.connect.c_str());
        }
        return 0;
    }
    if (connect_text.empty() && !use_sim) {
        std::cerr << "probelink: say where the probe is: --connect TEXT, or --sim for the virtual probe\n";
        return exit_usage;
    }
    if (!serial_device.empty()) {
        const ConnectTarget target = parse_connect_text(connect_text.c_str());
        if (target.kind != LinkKind::serial || target.port_number < 1 || target.port_number > 256) {
            std::cerr << "probelink: --serial-device needs a serial connect text (--connect COM1,115200)\n";
            return exit_usage;
        }
        if (std::string why; !cli::map_com_device(target.port_number, serial_device, why)) {
            std::cerr << "probelink: " << why << "\n";
            return exit_usage;
        }
    }

    if (dry_run) {
        const cli::ConnectPlan plan = cli::plan_connect(connect_text, cli::com_device);
        for (const std::string& warning : plan.warnings) std::cerr << "probelink: warning: " << warning << "\n";
        std::cout << "connect \"" << connect_text << "\": " << plan.description << "\n";
        return 0;
    }

    std::vector<Packet> packets;
    for (std::size_t i = 0; i < hex_packets.size(); ++i) {
        std::string why;
        auto p = cli::parse_hex(hex_packets[i], why);
        if (!p) {
            std::cerr << "probelink: packet " << i + 1 << " \"" << hex_packets[i] << "\": " << why << "\n";
            return exit_usage;
        }
        packets.push_back({*p, 0, std::nullopt});
    }
    for (const std::string* file : {&script, &replay}) {
        if (file->empty()) continue;
        std::ifstream in(*file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        if (!in) {
            std::cerr << "probelink: cannot read " << *file << "\n";
            return exit_usage;
        }
        std::string why;
        auto from_file = file == &script ? cli::parse_script(text.str(), why) : cli::parse_command_log(text.str(), why);
        if (!from_file) {
            std::cerr << "probelink: " << (file == &script ? "script " : "command log ") << *file << ", " << why
                      << "\n";
            return exit_usage;
        }
        packets.insert(packets.end(), from_file->begin(), from_file->end());
    }
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].bytes.size() <= static_cast<std::size_t>(max_send_length)) continue;
        std::cerr << "probelink: "
                  << (packets[i].line ? "line " + std::to_string(packets[i].line) : "packet " + std::to_string(i + 1))
                  << ": " << packets[i].bytes.size() << " bytes, longer than the largest send (" << max_send_length
                  << " bytes)\n";
        return exit_usage;
    }
    sim::SimOptions sim_options;
    if (std::string why; !sim_args.to_options("--sim-", sim_options, why)) {
        std::cerr << "probelink: " << why << "\n";
        return exit_usage;
    }

    // Before any thread starts, so that Ctrl-C comes to its own.
    on_terminal = cli::stderr_is_terminal();
    cli::interrupt_install(interrupted_during_call);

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
    s.output = json ? Output::json : quiet ? Output::quiet : Output::normal;
    s.max_reply_bytes = max_reply_bytes;
    s.check = check;
    if (loaded != nullptr)
        s.do_command = reinterpret_cast<probelink_do_command_fn>(library_symbol(loaded, "do_command"));
    if (s.do_command == nullptr) {
        std::cerr << "probelink: cannot load " << library << ": " << (loaded ? "no do_command in it" : error) << "\n";
        return exit_failed;
    }
    socket_layer_start();  // a front-end's part on Windows; the library never does it

    std::unique_ptr<sim::VirtualProbe> probe;
    if (use_sim) {
        probe = std::make_unique<sim::VirtualProbe>(sim_options);
        if (!probe->listen_tcp("127.0.0.1", 0)) {
            std::cerr << "probelink: the virtual probe cannot listen on loopback\n";
            return exit_failed;
        }
        connect_text = probe->connect_text();
        if (s.output == Output::normal) {
            std::printf("virtual probe %s on 127.0.0.1:%u (its reply bytes beyond the framing are synthetic)\n",
                        sim::version_text(sim_options.version).c_str(), probe->port());
        }
    }

    const std::string log_path = directory_of(library) + "pp.log";
    if (log) {
        const std::int32_t status = log_control(s, 1);
        if (status != 0) {
            std::cerr << "probelink: the library cannot open its command log " << log_path << " (status 0x" << std::hex
                      << status << std::dec << "): its folder must be writable\n";
            if (probe) probe->stop();
            library_unload(loaded);
            return exit_failed;
        }
        if (s.output == Output::normal) std::printf("command log on: %s\n", log_path.c_str());
    }

    int exit_status = 0;
    const std::int32_t connected = connect(s, connect_text);
    if (connected != 0) {
        if (s.kind == LinkKind::usb) std::cerr << "probelink: " << cli::usb_driver_report(library);
        exit_status = exit_failed;
    } else {
        for (const Packet& packet : packets) {
            if (cli::interrupted()) break;
            const int before = s.differ;
            if (exchange(s, packet) != 0 || s.differ != before) {
                exit_status = exit_failed;
                if (stop_on_error) {
                    std::fflush(stdout);
                    std::cerr << "probelink: stopped at the first failure (--stop-on-error)\n";
                    break;
                }
            }
        }
    }
    std::fflush(stdout);
    {
        std::uint8_t bye[8] = {0x01};
        s.do_command(bye, nullptr);
    }
    if (log) {
        log_control(s, 3);
        if (s.output == Output::normal) std::printf("command log off: %s\n", log_path.c_str());
    }
    if (connected == 0) print_summary(s);
    std::fflush(stdout);
    if (probe) probe->stop();
    library_unload(loaded);
    if (cli::interrupted()) {
        std::cerr << "probelink: interrupted\n";
        return 130;
    }
    return exit_status;
}
