// probelink: a command-line front-end. It loads the library by path, as a
// debugger does, connects, sends packets given as hex (or a script, or a
// command log to replay), and shows each exchange.
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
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
#include "tool_text.h"
#include "virtual_probe.h"

namespace {

using namespace probelink;
using cli::Bytes;
using cli::Packet;
using Clock = std::chrono::steady_clock;

// probelink.dll, or the Linux library by its soname (libprobelink.so.0).
constexpr char library_file[] = PROBELINK_LIBRARY_FILE;

// With 0 and the 130 of Ctrl-C these are the statuses main returns. exit_usage is given only for
// what is found before the library is loaded; a failure from the load onwards is exit_failed.
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// The separator stays on, so that a file name can be appended as it is: "/opt/x/lib.so" gives
// "/opt/x/". A path without one gives an empty string, and the name appended to it is then
// relative to the current directory.
std::string directory_of(const std::string& path) {
    const std::size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// A cell is two digits, a blank and the NUL, hence the 4 bytes. The blank after the last byte is
// taken off again, so 55 01 00 gives "55 01 00"; a count of 0 gives an empty string.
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

// Whether a wait line is on the terminal now, for Ctrl-C to wipe it. Ctrl-C
// also freezes it, under the same lock as each rewrite, so that the line is
// not written again after the wipe.
std::atomic<bool> wait_line_shown{false};
// Set once, by interrupted_during_call, and not cleared again, since the process ends right after.
bool wait_line_frozen = false;  // under wait_line_lock()
// WaitLine's thread takes this one while it holds its own mutex_, and the Ctrl-C path takes it
// while it holds the interrupt lock. Code that holds it must take neither of those two.
std::mutex& wait_line_lock() {
    static std::mutex* m = new std::mutex;  // never destroyed: Ctrl-C may come as the process ends
    return *m;
}

// Overwrites with 50 blanks and goes back to the first column. The wait line must stay shorter
// than that: "  waiting 12.3 s of at most 67 s " is 33 characters. The callers hold
// wait_line_lock().
void wipe_wait_line() { std::fprintf(stderr, "\r%50s\r", ""); }

// While a call runs on a terminal, one line that says how long it has waited
// of how long it may wait, rewritten in place and wiped at the end.
class WaitLine {
public:
    // When not enabled no thread is started, and the destructor finds nothing to join. The thread
    // keeps `this`, so the object has to stay where it is; limit_s is copied, since the parameter
    // is gone once the constructor returns.
    WaitLine(bool enabled, double limit_s) {
        if (!enabled) return;
        thread_ = std::thread([this, limit_s] {
            const Clock::time_point start = Clock::now();
            std::unique_lock<std::mutex> lock(mutex_);
            // Gives false after 100 ms with done_ still unset, which is the moment for a rewrite,
            // and true as soon as the destructor has set it. The predicate also covers a done_ set
            // before the wait began, and wake-ups without a reason.
            while (!done_cv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
                const double waited = std::chrono::duration<double>(Clock::now() - start).count();
                // A call that ends within 0.3 s shows no wait line, so that a run of quick
                // exchanges does not flicker.
                if (waited < 0.3) continue;
                std::lock_guard<std::mutex> shown(wait_line_lock());
                if (wait_line_frozen) continue;
                std::fprintf(stderr, "\r  waiting %.1f s of at most %.0f s ", waited, limit_s);
                std::fflush(stderr);
                wait_line_shown = true;
            }
            std::lock_guard<std::mutex> shown(wait_line_lock());
            // Taking the flag down with the same step that tests it leaves it false for the next
            // WaitLine. A line that was not written needs no wipe, and a frozen one has been wiped
            // by Ctrl-C already.
            if (!wait_line_frozen && wait_line_shown.exchange(false)) wipe_wait_line();
        });
    }
    // done_ is set under the mutex so that the thread cannot miss it between its test and its
    // sleep. The join means that the line is wiped before the code after the WaitLine's scope
    // prints the result.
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

// Whether standard error is a terminal, set in main before the first call. When it is not, no wait
// line is written, so a redirected standard error holds messages alone.
bool on_terminal = false;

// quiet leaves out the exchanges with nothing to tell (see the test in exchange); json puts one
// object a line on standard output. Warnings and failures go to standard error in each of the
// three.
enum class Output { normal, quiet, json };

// The state of one run, made in main and handed to each step. exchange and connect keep the link's
// kind, version and multiplier up to date, because the lengths and waits of the next packet are
// worked out from them; the counters are what print_summary reads. The Ctrl-C thread reaches the
// same object through `running`.
struct Session {
    probelink_do_command_fn do_command = nullptr;
    LinkKind kind = LinkKind::tcp;
    ProbeVersion version;
    // Lengthens the reply wait as the library does: back to 1 at each connect, and set by a
    // complete reply to initialize_multiple_target over TCP.
    int multiplier = 1;
    Output output = Output::normal;
    // Limits what is printed in the text output. The reply buffer and the JSON output take the
    // full length.
    std::size_t max_reply_bytes = static_cast<std::size_t>(max_reply_length);
    bool check = false;
    std::string log_path;  // pp.log beside the library
    std::string keep_log;  // --keep-log: where the log is copied at the end
    bool log_on = false;   // the front-end switched the log on
    // The summary.
    int exchanges = 0;
    // Exchanges with a result other than 0. A reply that came but is not the logged one counts in
    // `differ` and not here.
    int failed = 0;
    int differ = 0;
    // Keyed by the group text, so the summary lists the results in alphabetical order whatever
    // order they came in.
    std::map<std::string, int> by_result;
    bool interrupted = false;
    bool started = false;  // past the run's own connect: a connect now is a packet's, and counted
    std::string kept_log;  // where the log was copied
    std::string error;     // why the run ended early, or failed apart from its exchanges
};

// The call in progress, for Ctrl-C to show: set before the call starts (the
// interrupt lock taken at its start orders the two threads).
struct InFlight {
    bool connect = false;
    std::string name;  // the command, or the connect text
    int code = 0;
    // The lengths as they will be shown, so 0 for a packet that is refused, and a send of 0 for
    // one the library answers itself.
    int send = 0;
    int reply = 0;
    int line = 0;
    std::string file;
    Clock::time_point start;
};
InFlight in_flight;
// Points at main's Session from just before the run's own connect. Calls that can be interrupted
// start after that, so the Ctrl-C path finds it set.
Session* running = nullptr;

void print_summary(const Session& s);
bool keep_log_now(Session& s);

// `send` is text and not a number, so that exchange can add how many bytes were padded or cut.
// With send "9", reply 16 and 12.5 ms the line reads "NAME  send 9  reply 16  TEXT  12.50 ms".
std::string exchange_line(const std::string& name, const std::string& send, int reply, const std::string& text,
                          double ms) {
    char tail[32];
    std::snprintf(tail, sizeof tail, "  %.2f ms", ms);
    return name + "  send " + send + "  reply " + std::to_string(reply) + "  " + text + tail;
}

// The fields of an exchange's JSON object, up to its own: `result` is JSON
// already, `extra` fields (with their commas) go before the time.
std::string json_exchange(const std::string& name, int code, int send, int reply, const std::string& result,
                          const std::string& text, const std::string& extra, double ms, const std::string& file,
                          int line) {
    // The object is left open: the caller appends its own fields and then the closing brace.
    // Microseconds are cut and not rounded, so 1.2345 ms gives 1234.
    std::string s = "{\"command\":" + cli::json_string(name) + ",\"code\":" + std::to_string(code) +
                    ",\"send\":" + std::to_string(send) + ",\"reply_length\":" + std::to_string(reply) +
                    ",\"result\":" + result + ",\"result_text\":" + cli::json_string(text) + extra +
                    ",\"us\":" + std::to_string(static_cast<long long>(ms * 1000));
    if (line != 0) s += ",\"file\":" + cli::json_string(file) + ",\"line\":" + std::to_string(line);
    return s;
}

// Ctrl-C during a call: the wait line is wiped, the call is shown as
// interrupted and counted, the summary follows, and the process then ends
// (see interrupt_install), which closes the link.
void interrupted_during_call() {
    {
        std::lock_guard<std::mutex> shown(wait_line_lock());
        wait_line_frozen = true;
        if (on_terminal && wait_line_shown) wipe_wait_line();
    }
    // The session and in_flight are read here without a lock of their own. interrupt_arrived calls
    // this with the interrupt lock held and a call in progress, so the main thread is inside that
    // call or waits in interrupt_call_end, and changes neither of them.
    if (running != nullptr) {
        Session& s = *running;
        const InFlight& f = in_flight;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - f.start).count();
        if (s.output == Output::json) {
            // The result is null, not a number, since the call has not returned one.
            const std::string line =
                f.connect ? "{\"command\":\"connect\",\"text\":" + cli::json_string(f.name) +
                                ",\"result\":null,\"result_text\":\"interrupted\",\"interrupted\":true,\"us\":" +
                                std::to_string(static_cast<long long>(ms * 1000))
                          : json_exchange(f.name, f.code, f.send, f.reply, "null", "interrupted",
                                          ",\"interrupted\":true", ms, f.file, f.line);
            std::printf("%s}\n", line.c_str());
        } else if (f.connect) {
            std::printf("connect \"%s\"  interrupted  %.2f ms\n", f.name.c_str(), ms);
        } else {
            std::printf("%s\n", exchange_line(f.name, std::to_string(f.send), f.reply, "interrupted", ms).c_str());
        }
        s.interrupted = true;
        // The run's own connect is not an exchange, so its interruption goes into `error` and the
        // counts stay at 0. A connect that came as a packet is counted like any other exchange.
        if (!f.connect || s.started) {
            ++s.exchanges;
            ++s.failed;
            ++s.by_result["interrupted"];
        } else {
            s.error = "interrupted during the connect";
        }
        // The process ends without going back to main, so the log has to be kept and the summary
        // printed here. The log is copied while it is still switched on, and comes first so that
        // the summary can name the copy.
        keep_log_now(s);
        print_summary(s);
    }
    std::fflush(stdout);
    std::fprintf(stderr, "probelink: interrupted; the link closes as the program ends\n");
}

// Slices for this link and multiplier, times the milliseconds of a slice, as seconds. exchange
// uses it both for the limit it shows and to tell a time-out from a link that failed.
double read_wait_s(const Session& s) { return wait_slices(s.kind, s.multiplier) * wait_slice_ms / 1000.0; }

// The library's result, with what the front-end saw of it: a -88 that came
// after the whole wait is a time-out, one that came before it is a link that
// failed (or a reply that answers another request).
struct ResultText {
    // `text` may hold the measured time and `summary` does not: time-outs after 1990 ms and 2010
    // ms read differently in their own lines but fall into one group.
    std::string text;     // shown with the exchange
    std::string summary;  // its group in the summary
};
ResultText result_text(std::int32_t result, double ms, double limit_s, bool send_failed) {
    if (result != PROBELINK_NO_REPLY) return {cli::result_name(result), cli::result_name(result)};
    // Tested before the time, so that a send that took long to fail is not called a time-out.
    if (send_failed) return {"no reply: link down, the send failed", "no reply: link down"};
    // 50 ms of slack for a wait that ends a little early by this clock. With a limit of 2 s, 1960
    // ms is a time-out and 1900 ms is a link that failed.
    if (ms >= limit_s * 1000 - 50) {
        char text[80];
        std::snprintf(text, sizeof text, "no reply: timed out after %.0f ms", ms);
        return {text, "no reply: timed out"};
    }
    return {"no reply: link down (or a reply to another request)", "no reply: link down"};
}

// Called once for an exchange that ran to its end, connect and disconnect packets included;
// interrupted_during_call does its own counting. `group` is a key of the summary, so it must not
// hold a time or another value that changes from one exchange to the next.
void count(Session& s, std::int32_t result, const std::string& group) {
    ++s.exchanges;
    ++s.by_result[group];
    if (result != 0) ++s.failed;
}

// The differences between a reply and the one a log recorded, as far as the
// log holds it; empty when they agree.
std::string compare_with_log(const std::uint8_t* reply, std::size_t length, const Bytes& recorded) {
    // Only the bytes that both sides have are compared: a 16-byte reply against 8 logged bytes is
    // judged by its first 8, and a logged reply of no bytes agrees with anything.
    const std::size_t n = std::min(length, recorded.size());
    std::string text;
    int shown = 0;
    int more = 0;
    char cell[64];
    for (std::size_t i = 0; i < n; ++i) {
        if (reply[i] == recorded[i]) continue;
        // Eight differences are spelled out and the rest counted, so a reply that is wrong
        // throughout still gives one readable line. With 11 bytes different, 8 are listed and 3
        // counted.
        if (shown == 8) {
            ++more;
            continue;
        }
        std::snprintf(cell, sizeof cell, "%sbyte %zu is %02X, the log has %02X", shown ? "; " : "", i, reply[i],
                      recorded[i]);
        text += cell;
        ++shown;
    }
    if (more) text += "; and " + tools::counted(static_cast<long long>(more), "byte", "bytes") + " more";
    return text;
}

// A connect, shown; `why` gets the reason of a failure.
std::int32_t connect(Session& s, const std::string& text, std::string* why = nullptr) {
    // Byte 0 stays 0, which makes it a connect packet, and the text starts at byte 1. The 8 extra
    // bytes are that one and seven zeros behind the text, which end it for the library.
    Bytes packet(text.size() + 8, 0);
    std::copy(text.begin(), text.end(), packet.begin() + 1);
    // The plan gives the description, the warnings and the parts needed to explain a failure. The
    // link kind is taken from the library's own parser on the next line, so that the waits and
    // lengths worked out later match what the library does.
    const cli::ConnectPlan plan = cli::plan_connect(text, cli::com_device);
    s.kind = parse_connect_text(text.c_str()).kind;
    s.multiplier = 1;
    for (const std::string& warning : plan.warnings) std::fprintf(stderr, "probelink: warning: %s\n", warning.c_str());
    if (s.output == Output::normal) std::printf("connect \"%s\": %s\n", text.c_str(), plan.description.c_str());
    std::fflush(stdout);
    // Seconds, shown in the wait line and used for nothing else: the call is not cut short by
    // them.
    const double limit = s.kind == LinkKind::tcp ? 7 : s.kind == LinkKind::serial ? 3 : 1;
    const Clock::time_point start = Clock::now();
    in_flight = {true, text, 0, 0, 0, 0, "", start};
    std::int32_t result = PROBELINK_FAILED;
    // False when Ctrl-C has come already. do_command is then not called, and the connect is
    // reported with the failure set above.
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
    // After a Ctrl-C no reason is looked for, so that the run can end sooner. `why` is left
    // untouched on both of these ways out.
    if (result == 0 || cli::interrupted()) return result;

    // The library gives one result for every way a connect fails; the
    // reason is found here.
    std::string reason;
    // USB gets no reason here; main adds the driver report when the run's own connect fails.
    if (s.kind == LinkKind::tcp) {
        // Port 0 is the plan's sign that the port text did not parse, so there is no address to
        // try.
        if (plan.tcp_port == 0) {
            reason = "the port is out of range (decimal, 1 to 65535)";
        } else {
            reason = cli::tcp_failure_reason(plan.tcp_host, plan.tcp_port, 3000);
        }
    } else if (s.kind == LinkKind::serial) {
        // A number outside 1 to 256 is answered without asking the system: COM300 gives "no port
        // has that number".
        reason = plan.com_number >= 1 && plan.com_number <= 256 ? cli::serial_failure_reason(plan.com_number)
                                                                : "no port has that number";
    }
    // Sends out the lines on standard output first, so that the reason comes after them when both
    // streams go to one place.
    std::fflush(stdout);
    const std::string failure = "the connect to \"" + text + "\" failed: " + name + " (" + std::to_string(result) +
                                ")" + (reason.empty() ? "" : ": " + reason);
    std::fprintf(stderr, "probelink: %s\n", failure.c_str());
    if (why != nullptr) *why = failure;
    return result;
}

// Runs outside interrupt_call_begin and interrupt_call_end, so a first Ctrl-C during it is only
// noted and the disconnect still completes. The kind, version and multiplier in the session stay
// as they were.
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
    // Byte 0 decides the path: 0x00 connects, 0x01 disconnects, anything else is an exchange. The
    // packet must hold at least one byte. Both special cases are counted here, since connect and
    // disconnect themselves do not count.
    if (given.bytes[0] == 0x00) {
        // A connect packet: its text runs to its NUL (the buffer ends in one).
        const auto nul = std::find(given.bytes.begin() + 1, given.bytes.end(), 0);
        // When the packet has no zero byte the search stops at its end and the text is the whole
        // rest: 00 55 53 42 connects with "USB".
        const std::int32_t result = connect(s, std::string(given.bytes.begin() + 1, nul));
        count(s, result, cli::result_name(result));
        return result;
    }
    if (given.bytes[0] == 0x01) {
        const std::int32_t result = disconnect(s);
        count(s, result, cli::result_name(result));
        return result;
    }

    // main has turned away packets longer than max_send_length, so the copy fits. The zeros behind
    // it are what goes out when the library sends more than was given, and they let bytes 1 to 7
    // be read below even for a packet of one byte.
    Bytes packet(static_cast<std::size_t>(max_send_length) + 16, 0);
    std::copy(given.bytes.begin(), given.bytes.end(), packet.begin());
    // Sized for the longest reply and not for the expected one, so the library has room whatever
    // length it works out.
    Bytes reply(static_cast<std::size_t>(max_reply_length) + 16, 0);

    // These two lengths stand when byte 0 is not a frame marker, because compute_lengths is then
    // not asked.
    std::int32_t send = 2048;
    std::int32_t reply_length = 5;
    std::string name = "command";
    bool refused = false;
    // The same rule the library uses, given the version and link kind that the session has
    // followed so far. The lengths shown for a later packet therefore depend on the get_version
    // replies before it.
    if (is_frame_marker(packet[0])) {
        refused = compute_lengths(packet.data(), {s.version.major(), s.kind == LinkKind::usb}, send, reply_length) ==
                  LengthResult::refused;
    }
    // The name is for display. A command without a row or a name in the table is shown as
    // "command" and goes to the library all the same.
    const CommandInfo* row = find_command(packet[1]);
    if (row != nullptr && row->name != nullptr) name = row->name;
    // The library answers this command itself, with 5 bytes, and sends nothing to the probe. It is
    // left out of the padding, version and multiplier steps below.
    const bool local = is_frame_marker(packet[0]) && packet[1] == command::log_control;
    if (local) reply_length = 5;
    // A block in the middle of a streamed download: the probe sends no reply,
    // the library makes one from the request.
    const bool streamed_block = !local && !refused && is_streamed_block(packet.data()) && s.kind != LinkKind::usb &&
                                version_newer_than_1_3_1(s.version);
    // Seconds. Commands with the long wait get 60 more than the link's own wait, so a read wait of
    // 5 s becomes 65 s. Unlike the limit in connect, this one also decides whether a missing reply
    // is called a time-out.
    const double limit = local ? 1 : long_wait_applies(packet.data()) ? 60 + read_wait_s(s) : read_wait_s(s);
    const int shown_send = refused || local ? 0 : send;
    const int shown_reply = refused ? 0 : reply_length;

    const Clock::time_point start = Clock::now();
    in_flight = {false, name, packet[1], shown_send, shown_reply, given.line, given.file, start};
    std::int32_t result = PROBELINK_NO_REPLY;
    // Ctrl-C came before the call: nothing went out, so nothing is counted or printed. The loop in
    // main then stops and the run ends with 130.
    if (!cli::interrupt_call_begin()) return result;
    {
        WaitLine wait(on_terminal && s.output != Output::json, limit);
        result = s.do_command(packet.data(), reply.data());
    }
    cli::interrupt_call_end();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // The library marks a failed send by writing 0x1B into byte 3 of the caller's packet. The mark
    // can be told only when the packet as given had a byte 3 with another value; otherwise a
    // missing reply is judged by its time alone.
    const bool send_failed = packet[3] == 0x1B && given.bytes.size() > 3 && given.bytes[3] != 0x1B;
    const ResultText shown = result_text(result, ms, limit, send_failed);
    count(s, result, shown.summary);
    const auto reply_count = static_cast<std::size_t>(reply_length);
    // What the library takes from an exchange, followed here for the lengths,
    // waits and local answers shown next: the version from whatever it kept
    // as the reply (the request itself when the send failed), the wait
    // multiplier from a complete reply.
    const bool exchanged = !local && result != PROBELINK_BAD_PACKET;
    const std::uint8_t* kept = send_failed ? packet.data() : reply.data();
    const bool new_version = exchanged && kept[1] == command::get_version;
    if (new_version) {
        // Lowest byte first: bytes 4 to 7 of 03 02 01 00 give the word 0x00010203.
        s.version.word = static_cast<std::uint32_t>(kept[4] | kept[5] << 8 | kept[6] << 16 | kept[7] << 24);
    }
    const std::int32_t m = wait_multiplier_for(packet[2]);
    // A multiplier of 0 for byte 2 of the request leaves the old one in force.
    if (result == 0 && s.kind == LinkKind::tcp && reply[1] == command::initialize_multiple_target && m != 0) {
        s.multiplier = m;
    }
    // Both outputs say so when the reply is the library's own, so that it is not taken for
    // something the probe sent.
    const bool made_here = result == 0 && (local || streamed_block);
    const char* made_why =
        local ? "its answer to LOG_control" : "the probe does not answer a block in the middle of a streamed download";

    // The packet against its send length: the library sends that many bytes,
    // the rest zeros, or cuts what lies beyond. A log keeps at most the head
    // of a request (its own count, at most 128 bytes), which is said as such.
    const long long given_bytes = static_cast<long long>(given.bytes.size());
    // Packets that are not sent have no send length to be measured against. For the others at most
    // one of the next two counts is above 0: with a send length of 9, 3 given bytes are padded by
    // 6, and 12 given bytes lose 3.
    const bool sized = !refused && !local && result != PROBELINK_BAD_PACKET && send > 0;
    const long long padded = sized && given_bytes < send ? send - given_bytes : 0;
    const long long cut = sized && given_bytes > send ? given_bytes - send : 0;
    const bool short_log = given.from_log && padded > 0;
    const std::string refusal = result == PROBELINK_BAD_PACKET ? cli::refusal_reason(packet.data()) : "";
    const std::string text = refusal.empty() ? shown.text : shown.text + ": " + refusal;
    std::string log_note;
    // Byte 3 of the reply is the status, 0 when it worked, and byte 2 of the request is the same 1
    // (on) or 3 (off) that log_control sends. The note tells the user that a packet of theirs has
    // emptied or closed the log.
    if (local && result == 0 && reply[3] == 0 && packet[2] == 1) {
        log_note = "the library's command log " + s.log_path + " starts afresh: what it held is gone";
    } else if (local && result == 0 && reply[3] == 0 && packet[2] == 3) {
        log_note = "the library's command log " + s.log_path + " is closed";
    }
    std::string differs;
    // A failed exchange, or a record without a logged reply, is not compared, and counts neither
    // as the same nor as different.
    if (s.check && given.recorded_reply && result == 0) {
        differs = compare_with_log(reply.data(), reply_count, *given.recorded_reply);
        // One for the exchange, however many of its bytes differ; main sees the difference by this
        // counter growing.
        if (!differs.empty()) ++s.differ;
    }

    // Fields that do not apply are left out rather than written as 0 or empty, so a reader has to
    // test for them.
    if (s.output == Output::json) {
        std::string line = json_exchange(name, packet[1], shown_send, shown_reply, std::to_string(result), text, "", ms,
                                         given.file, given.line);
        if (padded > 0 || cut > 0) line += ",\"packet_bytes\":" + std::to_string(given_bytes);
        if (padded > 0) line += ",\"padded_bytes\":" + std::to_string(padded);
        if (cut > 0) line += ",\"cut_bytes\":" + std::to_string(cut);
        if (short_log) line += ",\"logged_request_bytes\":" + std::to_string(given_bytes);
        if (!refusal.empty()) line += ",\"refused\":" + cli::json_string(refusal);
        // The reply is written whole here, whatever --max-reply-bytes says.
        if (result == 0) {
            line += ",\"reply\":" + cli::json_string(hex_of(reply.data(), reply_count));
            line += std::string(",\"reply_from\":") + (made_here ? "\"library\"" : "\"probe\"");
        }
        if (!log_note.empty()) line += ",\"note\":" + cli::json_string(log_note);
        if (s.check && given.recorded_reply && result == 0) {
            line += ",\"check\":" + cli::json_string(differs.empty() ? "same" : differs);
        }
        std::printf("%s}\n", line.c_str());
        return result;
    }
    // Success alone is not enough to stay silent. An exchange that was padded, cut, differs from
    // the log or changed the command log is shown in quiet mode too, since the user may not expect
    // it.
    if (s.output == Output::quiet && result == 0 && differs.empty() && padded == 0 && cut == 0 && log_note.empty()) {
        return result;
    }

    std::string send_text = std::to_string(shown_send);
    if (padded > 0) {
        send_text += " (padded: " + tools::counted(given_bytes, "byte", "bytes") + " given, " +
                     tools::counted(padded, "zero", "zeros") + " added)";
    } else if (cut > 0) {
        send_text += " (cut: " + tools::counted(given_bytes, "byte", "bytes") + " given, the last " +
                     std::to_string(cut) + " not sent)";
    }
    std::printf("%s\n", exchange_line(name, send_text, shown_reply, text, ms).c_str());
    if (short_log) {
        std::printf("  the log holds %lld of the request's %d bytes: the rest went out as zeros\n", given_bytes, send);
    }
    if (result == 0) {
        // The indent of eight blanks is the width of "  reply ", so that the following lines of a
        // long reply stand under the first.
        std::printf("  reply %s%s%s%s\n",
                    cli::folded_hex(reply.data(), reply_count, s.max_reply_bytes, "        ").c_str(),
                    made_here ? "  (made by the library: " : "", made_here ? made_why : "", made_here ? ")" : "");
        if (new_version) std::printf("  version %d.%d.%d\n", s.version.major(), s.version.minor(), s.version.patch());
        if (!differs.empty()) std::printf("  differs from the log: %s\n", differs.c_str());
    } else if (send_failed) {
        std::printf("  the send failed: the packet is marked with 0x1B in byte 3\n");
    }
    if (!log_note.empty()) std::printf("  %s\n", log_note.c_str());
    return result;
}

// Returns the status in byte 3 of the library's answer, 0 when it worked, and not the result of
// do_command. main sends 1 to switch the log on and 3 to switch it off. These calls are not
// counted as exchanges.
std::int32_t log_control(Session& s, std::uint8_t sub) {
    std::uint8_t packet[8] = {0x55, command::log_control, sub};
    std::uint8_t reply[8] = {};
    s.do_command(packet, reply);
    return reply[3];
}

// The last thing a run prints on standard output. With --json the counts and the results are
// present even when they are 0 or empty, while the other fields appear when they hold something.
// It changes nothing in the session, so `interrupted`, `kept_log` and `error` must be set before
// the call.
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
        // Closes the "results" object; the two braces printed at the end close the summary and the
        // object around it.
        line += "}";
        if (s.interrupted) line += ",\"interrupted\":true";
        if (s.log_on) line += ",\"command_log\":" + cli::json_string(s.log_path);
        if (!s.kept_log.empty()) line += ",\"kept_log\":" + cli::json_string(s.kept_log);
        if (!s.error.empty()) line += ",\"error\":" + cli::json_string(s.error);
        std::printf("%s}}\n", line.c_str());
        return;
    }
    std::string line =
        tools::counted(s.exchanges, "exchange", "exchanges") + ", " + std::to_string(s.failed) + " failed";
    if (s.check) line += ", " + std::to_string(s.differ) + (s.differ == 1 ? " differs" : " differ") + " from the log";
    std::string parts;
    for (const auto& [name, n] : s.by_result) parts += (parts.empty() ? "" : ", ") + name + ": " + std::to_string(n);
    if (!parts.empty()) line += " (" + parts + ")";
    std::printf("%s\n", line.c_str());
}

// --keep-log: the command log as it stands, copied to where it is kept.
// Said, and a failure kept as the run's error.
bool keep_log_now(Session& s) {
    // Nothing to keep is no failure. This covers a run without --keep-log as well as a log that
    // was never switched on.
    if (s.keep_log.empty() || !s.log_on) return true;
    std::string why;
    if (cli::copy_file_in_place(s.log_path, s.keep_log, why)) {
        s.kept_log = s.keep_log;
        if (s.output == Output::normal) std::printf("command log kept as %s\n", s.keep_log.c_str());
        return true;
    }
    std::error_code ignored;
    // The error_code form of exists does not throw. When it cannot tell, it gives false and the
    // message says that the file is not written.
    const std::string failure = "--keep-log: " + why + "; " + s.keep_log +
                                (std::filesystem::exists(s.keep_log, ignored) ? " is as it was" : " is not written");
    std::fflush(stdout);
    std::fprintf(stderr, "probelink: %s\n", failure.c_str());
    // An earlier reason, such as a failed connect, stays the run's error; this one is then on
    // standard error alone.
    if (s.error.empty()) s.error = failure;
    return false;
}

// A run that ends before its exchanges, or apart from them: the reason on
// standard error, and with --json in the summary object that every run ends
// with.
int end_run(Session& s, int status, const std::string& why) {
    // Reports and hands `status` back, so that main can end with one return. Stopping the virtual
    // probe and unloading the library are not done here. Text output gets no summary, since there
    // are no exchanges to sum up.
    std::fflush(stdout);
    std::fprintf(stderr, "probelink: %s\n", why.c_str());
    if (s.output == Output::json) {
        s.error = why;
        print_summary(s);
        std::fflush(stdout);
    }
    return status;
}

// States the statuses that main returns, and has to change with them.
const char* const help_footer =
    "Exit status:\n"
    "  0    every exchange gave 0 (and, with --check, every reply was the logged one)\n"
    "  1    an exchange or the connect failed, a reply differs from the log, the\n"
    "       command log could not be opened or kept, or a log to replay holds no exchange\n"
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

// Goes from what needs nothing to what must be undone. The arguments, the port list, the dry run
// and the packets of the whole run are dealt with before the library is loaded, so a usage error
// leaves the probe untouched. Then come the library, the virtual probe, the command log, the
// connect and the packets. The end runs in a fixed order: disconnect, log off, copy of the log,
// summary, virtual probe, library.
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
    std::string keep_log;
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
    // At most one of the two gives the connect text: with --sim the string stays empty until the
    // virtual probe has its port.
    connect_option->excludes(sim_option);
    auto* script_option = app.add_option("--script", script, "a file of hex packets, one a line ('#' starts a comment)")
                              ->check(CLI::ExistingFile);
    auto* replay_option =
        app.add_option("--replay", replay, "a command log of the library (pp.log): its requests are sent again")
            ->check(CLI::ExistingFile);
    replay_option->excludes(script_option);
    app.add_flag("--check", check, "with --replay: compare each reply with the logged one, as far as the log holds it")
        ->needs(replay_option);
    app.add_flag("--log", log,
                 "switch the library's command log on for the run: pp.log beside the library, emptied first");
    app.add_option("--keep-log", keep_log,
                   "copy the command log to FILE when the run ends (switches --log on); FILE is replaced in one "
                   "step, and left as it was when the copy fails");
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
    // The prefix is used twice more below, to find these options when --sim is missing and to read
    // their values, and has to be the same in each place.
    sim_args.add_to(app, "--sim-");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // 0 for --help and --version, which also arrive as a ParseError. The library's other codes
        // are replaced by exit_usage, to keep to the statuses in the help.
        const int shown = app.exit(e);  // prints the help, or the problem
        if (shown == 0) return 0;
        // --json was asked for, though the line did not parse: the summary
        // object still ends the run.
        for (int i = 1; i < argc; ++i) {
            // The parse broke off, so `json` may not have been set; the raw arguments are searched
            // instead.
            if (std::string(argv[i]) != "--json") continue;
            Session s;
            s.output = Output::json;
            s.error = e.what();
            print_summary(s);
            break;
        }
        return exit_usage;
    }
    Session s;
    s.output = json ? Output::json : quiet ? Output::quiet : Output::normal;
    s.max_reply_bytes = max_reply_bytes;
    s.check = check;
    s.keep_log = keep_log;
    // There would be no log to copy otherwise.
    if (!keep_log.empty()) log = true;

    // The virtual probe's options do nothing without it.
    if (!use_sim) {
        std::string given;
        int n = 0;
        for (const CLI::Option* option : app.get_options()) {
            const std::string name = option->get_name();
            // The dash at the end of the prefix keeps "--sim" itself out. --probe-version is named
            // apart because it belongs to the virtual probe but does not have the prefix.
            if (option->count() == 0 || (name.rfind("--sim-", 0) != 0 && name != "--probe-version")) continue;
            given += (given.empty() ? "" : ", ") + name;
            ++n;
        }
        if (n != 0) {
            return end_run(s, exit_usage,
                           given + (n == 1 ? " is an option" : " are options") +
                               " of the virtual probe, which runs only with --sim");
        }
    }

    // Comes before the test for a connect text, since listing the ports needs none.
    if (list_ports) {
        const std::vector<cli::PortEntry> ports = cli::list_serial_ports();
        if (ports.empty() && s.output != Output::json) std::printf("no serial ports found\n");
        for (const cli::PortEntry& p : ports) {
            if (s.output == Output::json) {
                std::printf("{\"port\":%s,\"about\":%s,\"options\":%s}\n", cli::json_string(p.device).c_str(),
                            cli::json_string(p.about).c_str(), cli::json_string(p.connect).c_str());
                continue;
            }
            std::printf("%s%s%s\n    probelink %s\n", p.device.c_str(), p.about.empty() ? "" : "  ", p.about.c_str(),
                        p.connect.c_str());
        }
        if (s.output == Output::json) print_summary(s);
        return 0;
    }
    if (connect_text.empty() && !use_sim) {
        return end_run(s, exit_usage, "say where the probe is: --connect TEXT, or --sim for the virtual probe");
    }
    // The mapping goes by the COM number of the connect text, so the text must be a serial one
    // with a number from 1 to 256. It is made before the dry run and the connect, so that it is in
    // place for both.
    if (!serial_device.empty()) {
        const ConnectTarget target = parse_connect_text(connect_text.c_str());
        if (target.kind != LinkKind::serial || target.port_number < 1 || target.port_number > 256) {
            return end_run(s, exit_usage, "--serial-device needs a serial connect text (--connect COM1,115200)");
        }
        if (std::string why; !cli::map_com_device(target.port_number, serial_device, why)) {
            return end_run(s, exit_usage, why);
        }
    }

    // Ends before the packets and files are read, so a mistake in those is not reported by a dry
    // run.
    if (dry_run) {
        const cli::ConnectPlan plan = cli::plan_connect(connect_text, cli::com_device);
        for (const std::string& warning : plan.warnings) std::cerr << "probelink: warning: " << warning << "\n";
        if (s.output != Output::json) {
            std::cout << "connect \"" << connect_text << "\": " << plan.description << "\n";
            return 0;
        }
        std::string warnings;
        for (const std::string& warning : plan.warnings)
            warnings += (warnings.empty() ? "" : ",") + cli::json_string(warning);
        std::printf("{\"command\":\"connect\",\"text\":%s,\"target\":%s,\"warnings\":[%s],\"dry_run\":true}\n",
                    cli::json_string(connect_text).c_str(), cli::json_string(plan.description).c_str(),
                    warnings.c_str());
        // Its counts are 0; it is here so that a JSON reader finds a summary at the end of this
        // run too.
        print_summary(s);
        return 0;
    }

    std::vector<Packet> packets;
    for (std::size_t i = 0; i < hex_packets.size(); ++i) {
        std::string why;
        auto p = cli::parse_hex(hex_packets[i], why);
        if (!p) {
            return end_run(s, exit_usage, "packet " + std::to_string(i + 1) + " \"" + hex_packets[i] + "\": " + why);
        }
        packets.push_back({*p, 0, "", std::nullopt});
    }
    for (const std::string* file : {&script, &replay}) {
        if (file->empty()) continue;
        // Binary, so that the parsers get the bytes as the file has them, line ends included.
        std::ifstream in(*file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        const std::string kind = file == &script ? "script " : "command log ";
        // This catches a file that did not open. An empty one passes: copying from its buffer sets
        // the fail bit of `text`, not of `in`, and text.str() is then empty.
        if (!in) return end_run(s, exit_usage, "cannot read " + kind + *file);
        std::string why;
        auto from_file = file == &script ? cli::parse_script(text.str(), why) : cli::parse_command_log(text.str(), why);
        if (!from_file) return end_run(s, exit_usage, kind + *file + ", " + why);
        // Only a log is refused for holding nothing. A script without packets gives a run that
        // connects and disconnects.
        if (file == &replay && from_file->empty()) {
            // A log that the library emptied as it switched its log on again
            // (it starts pp.log afresh each time), or no log at all.
            const std::string what = text.str().empty() ? "is empty (0 bytes)" : "holds no exchange";
            return end_run(s, exit_failed,
                           "command log " + *file + " " + what +
                               ": nothing to replay (the library empties pp.log each time its log is switched on)");
        }
        // The parsers see the text and not its name, so the file is filled in here for the
        // messages and the JSON fields.
        for (Packet& p : *from_file) p.file = *file;
        packets.insert(packets.end(), from_file->begin(), from_file->end());
    }
    // Checked for the whole list before anything is sent, so that a packet that is too long does
    // not stop a run halfway. exchange relies on it for the size of its buffer.
    for (std::size_t i = 0; i < packets.size(); ++i) {
        if (packets[i].bytes.size() <= static_cast<std::size_t>(max_send_length)) continue;
        return end_run(s, exit_usage,
                       cli::packet_origin(packets[i], i) + ": " + std::to_string(packets[i].bytes.size()) +
                           " bytes, longer than the largest send (" + std::to_string(max_send_length) + " bytes)");
    }
    sim::SimOptions sim_options;
    if (std::string why; !sim_args.to_options("--sim-", sim_options, why)) return end_run(s, exit_usage, why);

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
            // Not used further: when neither place has a library that loads, the message gives the
            // path and the error of the one beside the program.
            std::string installed_error;
            loaded = library_load(installed, installed_error);
            // `library` must name the file that was really loaded, because the path of pp.log and
            // the USB driver report are worked out from it.
            if (loaded != nullptr) library = installed;
        }
    } else {
        loaded = library_load(library, error);
    }
    if (loaded != nullptr)
        s.do_command = reinterpret_cast<probelink_do_command_fn>(library_symbol(loaded, "do_command"));
    // Covers both a library that did not load and one without the symbol; `loaded` tells the two
    // apart in the message.
    if (s.do_command == nullptr) {
        return end_run(s, exit_failed, "cannot load " + library + ": " + (loaded ? "no do_command in it" : error));
    }
    socket_layer_start();  // a front-end's part on Windows; the library never does it

    // Declared outside the `if` so that it lives until the end of main. It answers the library's
    // calls, so it must not be stopped before the last of them.
    std::unique_ptr<sim::VirtualProbe> probe;
    if (use_sim) {
        probe = std::make_unique<sim::VirtualProbe>(sim_options);
        // Port 0 lets the system choose a free one. The connect text is therefore asked for after
        // this call, when the port is known.
        if (!probe->listen_tcp("127.0.0.1", 0)) {
            library_unload(loaded);
            return end_run(s, exit_failed, "the virtual probe cannot listen on loopback");
        }
        connect_text = probe->connect_text();
        if (s.output == Output::normal) {
            std::printf("virtual probe %s on 127.0.0.1:%u (its reply bytes beyond the framing are synthetic)\n",
                        sim::version_text(sim_options.version).c_str(), probe->port());
        }
    }

    s.log_path = directory_of(library) + "pp.log";
    if (log) {
        const std::int32_t status = log_control(s, 1);
        if (status != 0) {
            // Nothing is connected yet, so the virtual probe and the library are what there is to
            // undo.
            if (probe) probe->stop();
            library_unload(loaded);
            char code[16];
            std::snprintf(code, sizeof code, "0x%X", static_cast<unsigned>(status));
            return end_run(s, exit_failed,
                           "the library cannot open its command log " + s.log_path + " (status " + code +
                               "): its folder must be writable" +
                               (keep_log.empty() ? "" : "; --keep-log: " + keep_log + " is as it was"));
        }
        // Set only once the library has opened the log. keep_log_now and the summary go by this
        // flag and not by the option.
        s.log_on = true;
        // The library empties the log each time it is switched on: what an
        // earlier run left there is gone, and is said to be.
        const std::string on = "command log on: " + s.log_path + " (started afresh: what it held is gone)";
        // Quiet and JSON output get this on standard error, which keeps standard output to
        // exchanges and the summary, yet the loss of the old log is still said.
        if (s.output == Output::normal) {
            std::printf("%s\n", on.c_str());
        } else {
            std::fprintf(stderr, "probelink: %s\n", on.c_str());
        }
    }

    running = &s;
    int exit_status = 0;
    std::string connect_failure;
    const std::int32_t connected = connect(s, connect_text, &connect_failure);
    s.started = true;
    if (connected != 0) {
        if (s.kind == LinkKind::usb) {
            // connect finds no reason for a USB link, so the driver search is the explanation. The
            // report ends in a line break, which is trimmed from the copy kept for the summary.
            const std::string report = cli::usb_driver_report(library);
            std::cerr << "probelink: " << report;
            connect_failure += "; " + report;
            while (!connect_failure.empty() && connect_failure.back() == '\n') connect_failure.pop_back();
        }
        s.error = connect_failure;
        exit_status = exit_failed;
    } else {
        for (std::size_t i = 0; i < packets.size(); ++i) {
            // A first Ctrl-C between two calls is just noted by the handler and takes effect here,
            // before the next packet goes out.
            if (cli::interrupted()) break;
            // exchange returns 0 for a reply that came but differs from the log, so the counter is
            // compared before and after. Either kind of failure makes the exit status 1, and
            // without --stop-on-error the remaining packets are still sent.
            const int before = s.differ;
            if (exchange(s, packets[i]) != 0 || s.differ != before) {
                exit_status = exit_failed;
                if (stop_on_error) {
                    std::fflush(stdout);
                    s.error = "stopped at the first failure (--stop-on-error): " + cli::packet_origin(packets[i], i);
                    std::cerr << "probelink: " << s.error << "\n";
                    break;
                }
            }
        }
    }
    std::fflush(stdout);
    {
        // Sent in each case, even after a failed connect or a disconnect among the packets. It is
        // not shown or counted, and its result does not affect the exit status. It has to come
        // before the virtual probe stops and the library is unloaded.
        std::uint8_t bye[8] = {0x01};
        s.do_command(bye, nullptr);
    }
    // The log is switched off before it is copied, so that the copy is of a closed file and
    // includes what the run added last.
    if (log) {
        log_control(s, 3);
        if (s.output == Output::normal) std::printf("command log off: %s\n", s.log_path.c_str());
        // A log that could not be kept makes the run fail even when each exchange went well.
        if (!keep_log_now(s)) exit_status = exit_failed;
    }
    // Reached when Ctrl-C came between calls; one during a call ends the process in the handler.
    // An error already noted is kept.
    if (cli::interrupted()) {
        s.interrupted = true;
        if (s.error.empty()) s.error = "interrupted";
    }
    // In text output a failed connect has been explained already and there were no exchanges, so
    // no summary is printed.
    if (connected == 0 || s.output == Output::json || cli::interrupted()) print_summary(s);
    std::fflush(stdout);
    if (probe) probe->stop();
    // Last, because s.do_command points into the library and must not be called after this.
    library_unload(loaded);
    // Ctrl-C overrides the status gathered so far, so a script that runs this program sees 130
    // whether or not an exchange failed before it.
    if (cli::interrupted()) {
        std::cerr << "probelink: interrupted\n";
        return 130;
    }
    return exit_status;
}
