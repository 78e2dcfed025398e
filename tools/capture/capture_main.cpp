/*
 * Runs what the capture options ask for in place of the virtual probe: the replay of a recorded
 * capture, a serial proxy or a TCP proxy. `add_to` ties the options to the fields and has the
 * parser refuse combinations that clash; `run` then chooses the mode from the fields that are not
 * empty, so the parse has to come first. A proxy run is handed on as one filled ProxyRun, while a
 * replay is driven here: load, serve, poll for the end, stop, report. Progress goes to standard
 * output, trouble to standard error, and the outcome to the exit status.
 */
#include "capture_main.h"

#include <chrono>
#include <iostream>
#include <thread>

#include "proxy_run.h"
#include "replay.h"
#include "serial_line.h"
#include "tool_text.h"

namespace probelink::capture {
namespace {

// The footer text in `add_to` spells these numbers out for users, so the two have to change
// together.
constexpr int exit_cannot = 1;
constexpr int exit_usage = 2;
constexpr int exit_differs = 3;
constexpr int exit_unserved = 4;

void say(const std::string& line) { std::cout << "probelink-sim: " << line << std::endl; }
// One write a line, so that lines of several threads never tear each other.
void complain(const std::string& line) { std::cerr << ("probelink-sim: " + line + "\n") << std::flush; }

// The proxy's run, from probelink-sim's options. The proxies now live in
// probelink-serve; the options stay for this release, with a line that
// names the new command.
ProxyRun proxy_run(const CaptureArguments& a, const std::string& bind, std::uint16_t port, const std::string& serial) {
    ProxyRun r;
    r.program = "probelink-sim";
    // Both targets are copied although at most one is set after a parse: the two options exclude
    // each other.
    r.probe = a.proxy;
    r.probe_serial = a.proxy_serial;
    r.baud = a.baud;
    // The option's name as this program spells it; probelink-serve has --baud for the same rate.
    r.baud_option = "--proxy-baud";
    r.serial = serial;
    r.listen_host = bind;
    r.listen_port = port;
    r.record = a.record;
    r.overwrite = a.overwrite;
    r.say = say;
    r.complain = complain;
    // Printed each time a proxy run is put together, thus before the proxy starts. It goes through
    // `complain`, so standard output stays free of it.
    if (!a.proxy_serial.empty()) {
        complain(
            "--proxy-serial now lives in probelink-serve: probelink-serve --proxy-serial DEVICE [--baud RATE] "
            "[--serial PATH] --record FILE (this option stays for this release)");
    } else {
        complain(
            "--proxy now lives in probelink-serve: probelink-serve --proxy HOST[:PORT] --listen ADDR:PORT "
            "--record FILE (this option stays for this release)");
    }
    return r;
}

// Exit status 1 stands for a capture that cannot be loaded or a line or port that cannot be
// opened. Once the replay has run, a request that differed (3) outranks one that was not served
// (4), and 0 needs neither.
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
    // A capture that breaks off is no failure: this is said as a warning and the sessions that
    // could be loaded are replayed.
    if (!cut_short.empty()) complain("--replay: " + cut_short);
    // Requests and conversations are counted now because the sessions are moved into the replay
    // below and are not to be read after that.
    std::size_t requests = 0;
    for (const Session& s : sessions) requests += s.exchanges.size();
    const std::size_t conversations = sessions.size();
    // The capture's own comments decide the transport. For a serial capture `bind` and `port` go
    // unused, for any other `serial_path` does.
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
    // Reached by either way out of the loop, a signal or the end of the recording; the progress
    // and the differences are read only after this stop.
    replay.stop();
    // What of the recording was not served: conversations no connection
    // came for, and those whose front-end left before their last request.
    std::string unserved;
    const std::vector<Replay::Progress> progress = replay.progress();
    // Numbered from 1 for the reader: if the second conversation got 4 of its 10 requests, the
    // line is "conversation 2: 4 of its 10 requests served".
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
    // Both reports can appear in one run. With one request differing and two conversations
    // unserved, the list above is printed, then this line, and the status is 3.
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

// The parser keeps references to these fields and fills them during the parse, so this object must
// stay in place until the parse is over.
void CaptureArguments::add_to(CLI::App& app) {
    auto* proxy_option = app.add_option(
        "--proxy", proxy,
        "be a recording proxy to the real probe at HOST[:PORT] (port 700 unless given); now probelink-serve --proxy, "
        "this option stays for this release");
    auto* serial_option =
        app.add_option("--proxy-serial", proxy_serial,
                       "be a recording proxy between the serial line of --serial and the real probe's serial DEVICE; "
                       "now probelink-serve --proxy-serial, this option stays for this release");
    app.add_option("--proxy-baud", baud, "the line rate of the --proxy-serial device")->capture_default_str();
    auto* record_option = app.add_option(
        "--record", record, "the capture file (pcapng) the proxy writes: a new file, made once the proxy listens");
    auto* overwrite_option =
        app.add_flag("--overwrite", overwrite, "--record: replace a file already there (otherwise it is refused)");
    auto* replay_option = app.add_option("--replay", replay, "be the probe of a capture file (pcapng)");
    app.add_flag("--replay-timing", timing, "replay: wait as long as the recorded probe did before each reply");
    app.add_flag("--replay-strict", strict, "replay: end with exit status 3 at the first request that differs");
    // These rules work at parse time. A proxy cannot do without --record, but --record alone
    // passes here, as no rule asks for a proxy with it; `run` catches that case.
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

// Meant for when `active()` holds. Replay is looked at first, then the serial proxy, and the TCP
// proxy is what remains.
int CaptureArguments::run(const std::string& bind, std::uint16_t port, const std::string& serial,
                          const std::atomic<bool>& stopping) const {
    if (!replay.empty()) return run_replay(*this, bind, port, serial, stopping);
    if (!proxy_serial.empty()) return run_serial_proxy(proxy_run(*this, bind, port, serial), stopping);
    // Reached with --record as the only mode option, which makes `active()` true without naming
    // anything to record from.
    if (proxy.empty()) {
        complain("--record: a capture is recorded by --proxy or --proxy-serial");
        return exit_usage;
    }
    return run_tcp_proxy(proxy_run(*this, bind, port, serial), stopping);
}

}  // namespace probelink::capture
