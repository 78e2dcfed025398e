#include "capture_main.h"

#include <sys/stat.h>

#include <chrono>
#include <iostream>
#include <thread>

#include "proxy.h"
#include "replay.h"
#include "serial_line.h"
#include "serial_proxy.h"
#include "tool_text.h"

namespace probelink::capture {
namespace {

constexpr int exit_cannot = 1;
constexpr int exit_usage = 2;
constexpr int exit_differs = 3;
constexpr int exit_unserved = 4;

void say(const std::string& line) { std::cout << "probelink-sim: " << line << std::endl; }
// One write a line, so that lines of several threads never tear each other.
void complain(const std::string& line) { std::cerr << ("probelink-sim: " + line + "\n") << std::flush; }

// A file at `path` is never replaced unless --overwrite says so: true, with
// the message in `error`, when one is there and would be.
bool refuse_existing(const CaptureArguments& a, std::string& error) {
    struct stat st {};
    if (a.overwrite || ::stat(a.record.c_str(), &st) != 0) return false;
    error = "the capture file " + a.record + " is there already: name a new file, or give --overwrite to replace it";
    return true;
}

PcapngWriter::Mode record_mode(const CaptureArguments& a) {
    return a.overwrite ? PcapngWriter::Mode::replace : PcapngWriter::Mode::create_new;
}

// HOST or HOST:PORT (port 700 when none is given).
bool parse_host(const std::string& text, std::string& host, std::uint16_t& port) {
    const std::size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    port = probe_port;
    if (colon == std::string::npos) return !host.empty();
    const std::string digits = text.substr(colon + 1);
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::stoul(digits);
    if (value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return !host.empty();
}

int run_tcp_proxy(const CaptureArguments& a, const std::string& bind, std::uint16_t port,
                  const std::atomic<bool>& stopping) {
    std::string host;
    std::uint16_t probe = 0;
    if (!parse_host(a.proxy, host, probe)) {
        complain("--proxy: \"" + a.proxy + "\" is not HOST or HOST:PORT");
        return exit_usage;
    }
    socket_layer_start();
    std::uint32_t address = 0;
    if (!socket_resolve(host, address)) {
        complain("--proxy: the host \"" + host + "\" does not resolve");
        return exit_cannot;
    }
    const std::string target = host + ":" + std::to_string(probe);
    std::string error;
    if (refuse_existing(a, error)) {
        complain(error + "; nothing forwarded");
        return exit_cannot;
    }
    // The file is made once the proxy listens: a proxy that cannot listen
    // leaves every file as it was.
    Recording recording;
    TcpProxy proxy(recording, address, probe, [](const std::string& line) { say(line); });
    if (!proxy.bind(bind, port)) {
        const std::string reason = tools::system_reason();
        complain("cannot listen on " + bind + ":" + std::to_string(port) + ": " + reason);
        return exit_cannot;
    }
    if (!recording.open(a.record, {"probelink-sim --proxy " + target, "TCP: the probe at " + target}, error, false,
                        record_mode(a))) {
        complain(error + "; nothing forwarded");
        return exit_cannot;
    }
    proxy.start();
    say("recording proxy on " + bind + ":" + std::to_string(proxy.port()) + " (connect text \"xx" + bind + ":" +
        std::to_string(proxy.port()) + "\") to the probe at " + target + ", recording into " + a.record);
    for (int tick = 0; !stopping; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (tick % 20 == 19) recording.flush();  // what has been recorded is in the file within a second
    }
    proxy.stop();
    if (!recording.close()) {
        complain("writing the capture file " + a.record + " failed: it is incomplete");
        return exit_cannot;
    }
    say("stopped after " + tools::counted(proxy.connections(), "connection", "connections") + ", recorded in " +
        a.record);
    return 0;
}

int run_serial_proxy(const CaptureArguments& a, const std::string& serial, const std::atomic<bool>& stopping) {
    if (a.baud <= 0) {
        complain("--proxy-baud: " + std::to_string(a.baud) + " is not a line rate");
        return exit_usage;
    }
    const std::string settings = std::to_string(a.baud) + " baud, 8 data bits, no parity, 1 stop bit, no flow control";
    std::string error;
    if (refuse_existing(a, error)) {
        complain(error + "; nothing forwarded");
        return exit_cannot;
    }
    // As on TCP, the file is made once both lines are open.
    Recording recording;
    SerialProxy proxy(recording, [](const std::string& line) { say(line); });
    if (!proxy.open_lines(serial, a.proxy_serial, static_cast<std::uint32_t>(a.baud), error)) {
        complain(error);
        return exit_cannot;
    }
    if (!recording.open(a.record,
                        {"serial line: the probe's device " + a.proxy_serial + " at " + settings,
                         "probelink-sim --proxy-serial " + a.proxy_serial + " --proxy-baud " + std::to_string(a.baud)},
                        error, false, record_mode(a))) {
        complain(error + "; nothing forwarded");
        return exit_cannot;
    }
    proxy.start();
    say("recording serial proxy on the line " + proxy.front_name() + " (" +
        sim::serial_line_for_library(serial, proxy.front_name(), static_cast<std::uint32_t>(a.baud)) +
        ") to the probe's device " + a.proxy_serial + " at " + settings + ", recording into " + a.record);
    for (int tick = 0; !stopping && !proxy.device_gone(); ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (tick % 20 == 19) recording.flush();
    }
    const bool gone = proxy.device_gone();
    proxy.stop();
    if (!recording.close()) {
        complain("writing the capture file " + a.record + " failed: it is incomplete");
        return exit_cannot;
    }
    if (gone) {
        complain("the probe's device " + a.proxy_serial + " has failed; recorded in " + a.record);
        return exit_cannot;
    }
    say("stopped, recorded in " + a.record);
    return 0;
}

int run_replay(const CaptureArguments& a, const std::string& bind, std::uint16_t port, const std::string& serial_path,
               const std::atomic<bool>& stopping) {
    std::vector<Session> sessions;
    std::vector<std::string> comments;
    std::string error;
    std::string cut_short;
    if (!load_sessions(a.replay, sessions, comments, error, &cut_short)) {
        complain("--replay: " + error);
        return exit_cannot;
    }
    if (!cut_short.empty()) complain("--replay: " + cut_short);
    std::size_t requests = 0;
    for (const Session& s : sessions) requests += s.exchanges.size();
    const std::size_t conversations = sessions.size();
    const bool serial = is_serial_capture(comments);
    Replay replay(std::move(sessions), {a.timing, a.strict, [](const std::string& line) { say(line); }});
    const std::string what = "replaying " + a.replay + " (" + std::to_string(conversations) + " conversations, " +
                             tools::counted(requests, "request", "requests") + (a.timing ? ", with their delays" : "") +
                             ")";
    if (serial) {
        if (!replay.open_serial(serial_path, error)) {
            complain(error);
            return exit_cannot;
        }
        say(what + " on the serial line " + replay.serial_name() + " (" +
            sim::serial_line_for_library(serial_path, replay.serial_name(), 115200) + ")");
    } else {
        if (!replay.listen_tcp(bind, port)) {
            const std::string reason = tools::system_reason();
            complain("cannot listen on " + bind + ":" + std::to_string(port) + ": " + reason);
            return exit_cannot;
        }
        say(what + ", listening on " + bind + ":" + std::to_string(replay.port()) + " (connect text \"xx" + bind + ":" +
            std::to_string(replay.port()) + "\")");
    }
    while (!stopping && !replay.done()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    replay.stop();
    // What of the recording was not served: conversations no connection
    // came for, and those whose front-end left before their last request.
    std::string unserved;
    const std::vector<Replay::Progress> progress = replay.progress();
    for (std::size_t i = 0; i < progress.size(); ++i) {
        const Replay::Progress& p = progress[i];
        if (p.whole()) continue;
        unserved += "\n  conversation " + std::to_string(i + 1) + ": " +
                    (p.begun ? std::to_string(p.served) + " of its " +
                                   tools::counted(p.recorded, "request", "requests") + " served"
                             : "not served (" + tools::counted(p.recorded, "request", "requests") + ")");
    }
    if (!unserved.empty()) {
        say(std::string("replay ended before it served every recorded request") + (stopping ? " (stopped)" : "") + ":" +
            unserved);
    }
    if (replay.differences() > 0) {
        say("replay ended: " + tools::counted(replay.differences(), "request differed", "requests differed") +
            " from the recording");
        return exit_differs;
    }
    if (!unserved.empty()) return exit_unserved;
    say("replay ended: every request as recorded");
    return 0;
}

}  // namespace

void CaptureArguments::add_to(CLI::App& app) {
    auto* proxy_option = app.add_option(
        "--proxy", proxy, "be a recording proxy to the real probe at HOST[:PORT] (port 700 unless given)");
    auto* serial_option =
        app.add_option("--proxy-serial", proxy_serial,
                       "be a recording proxy between the serial line of --serial and the real probe's serial DEVICE");
    app.add_option("--proxy-baud", baud, "the line rate of the --proxy-serial device")->capture_default_str();
    auto* record_option = app.add_option(
        "--record", record, "the capture file (pcapng) the proxy writes: a new file, made once the proxy listens");
    auto* overwrite_option =
        app.add_flag("--overwrite", overwrite, "--record: replace a file already there (otherwise it is refused)");
    auto* replay_option = app.add_option("--replay", replay, "be the probe of a capture file (pcapng)");
    app.add_flag("--replay-timing", timing, "replay: wait as long as the recorded probe did before each reply");
    app.add_flag("--replay-strict", strict, "replay: end with exit status 3 at the first request that differs");
    overwrite_option->needs(record_option);
    proxy_option->needs(record_option);
    serial_option->needs(record_option);
    serial_option->excludes(proxy_option);
    replay_option->excludes(proxy_option);
    replay_option->excludes(serial_option);
    replay_option->excludes(record_option);
    app.footer(
        "Exit status: 0 when it ends as asked (a replay: every recorded request served, each as recorded);\n"
        "1 for a line, port, capture or file it cannot use; 2 for a usage error; 3 when a replayed request\n"
        "differed from the recorded one; 4 when a replay ended (stopped by a signal, or the front-end left)\n"
        "before it served every recorded request: the ones not served are listed.");
}

int CaptureArguments::run(const std::string& bind, std::uint16_t port, const std::string& serial,
                          const std::atomic<bool>& stopping) const {
    if (!replay.empty()) return run_replay(*this, bind, port, serial, stopping);
    if (!proxy_serial.empty()) return run_serial_proxy(*this, serial, stopping);
    if (proxy.empty()) {
        complain("--record: a capture is recorded by --proxy or --proxy-serial");
        return exit_usage;
    }
    return run_tcp_proxy(*this, bind, port, stopping);
}

}  // namespace probelink::capture
