/*
 * Runs a recording proxy from its options to an exit status, once for TCP and once for a serial
 * line. Both runs take the same steps: check the options, refuse an existing capture file, claim
 * the listening side, create the file, and only then start forwarding. The calling thread then
 * sleeps in short ticks, flushing the recording, until it is told to stop. The proxy is stopped
 * before the recording is closed, and a close that fails turns the run into a failure.
 */
#include "proxy_run.h"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "serial_line.h"
#include "serial_proxy.h"
#include "tool_text.h"

namespace probelink::capture {
namespace {

constexpr int exit_cannot = 1;
constexpr int exit_usage = 2;

// A file at `path` is never replaced unless --overwrite says so: true, with
// the message in `error`, when one is there and would be.
bool refuse_existing(const ProxyRun& r, std::string& error) {
    struct stat st {};
    // A stat() that fails for whatever reason counts as no file here. This check only gives an
    // early, clear message; the create_new mode of record_mode() covers a file that appears
    // between it and the open.
    if (r.overwrite || ::stat(r.record.c_str(), &st) != 0) return false;
    error = "the capture file " + r.record + " is there already: name a new file, or give --overwrite to replace it";
    return true;
}

PcapngWriter::Mode record_mode(const ProxyRun& r) {
    return r.overwrite ? PcapngWriter::Mode::replace : PcapngWriter::Mode::create_new;
}

// HOST or HOST:PORT (port 700 when none is given).
bool parse_host(const std::string& text, std::string& host, std::uint16_t& port) {
    // Without a colon, rfind gives npos and substr keeps the whole text as the host.
    const std::size_t colon = text.rfind(':');
    host = text.substr(0, colon);
    port = probe_port;
    if (colon == std::string::npos) return !host.empty();
    const std::string digits = text.substr(colon + 1);
    // At most five digits reach stoul, so it cannot throw: "70000" passes here and is turned down
    // by the range check below, "700x" and "123456" stop here.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long value = std::stoul(digits);
    if (value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return !host.empty();
}

// Ends the recording: false, said, when the file could not be written whole.
bool close_recording(const ProxyRun& r, Recording& recording) {
    if (recording.close()) return true;
    r.complain("writing the capture file " + r.record + " failed: it is incomplete");
    return false;
}

}  // namespace

int run_tcp_proxy(const ProxyRun& r, const std::atomic<bool>& stopping) {
    std::string host;
    std::uint16_t probe = 0;
    if (!parse_host(r.probe, host, probe)) {
        r.complain("--proxy: \"" + r.probe + "\" is not HOST or HOST:PORT");
        return exit_usage;
    }
    socket_layer_start();
    std::uint32_t address = 0;
    if (!socket_resolve(host, address)) {
        r.complain("--proxy: the host \"" + host + "\" does not resolve");
        return exit_cannot;
    }
    const std::string target = host + ":" + std::to_string(probe);
    std::string error;
    if (refuse_existing(r, error)) {
        r.complain(error + "; nothing forwarded");
        return exit_cannot;
    }
    // The file is made once the proxy listens: a proxy that cannot listen
    // leaves every file as it was.
    Recording recording;
    // Declared after the recording it refers to, so on every return it is destroyed first, and its
    // destructor joins the threads that still use the recording.
    TcpProxy proxy(recording, address, probe, r.say, r.admits);
    const std::string& bind = r.listen_host;
    if (!proxy.bind(bind, r.listen_port)) {
        // Taken before anything else, as a later call could overwrite the system's last error.
        const std::string reason = tools::system_reason();
        r.complain("cannot listen on " + bind + ":" + std::to_string(r.listen_port) + ": " + reason);
        return exit_cannot;
    }
    if (!recording.open(r.record, {r.program + " --proxy " + target, "TCP: the probe at " + target}, error, false,
                        record_mode(r))) {
        r.complain(error + "; nothing forwarded");
        return exit_cannot;
    }
    proxy.start();
    // The port comes from the proxy, not from the options: a listen_port of 0 has become a free
    // one by now.
    const std::string at = bind + ":" + std::to_string(proxy.port());
    r.say("recording proxy on " + at + " (connect text \"xx" + at + "\")" + r.admitted + " to the probe at " + target +
          ", recording into " + r.record);
    for (int tick = 0; !stopping; ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The first flush comes at tick 19, after 20 sleeps of 50 ms.
        if (tick % 20 == 19) recording.flush();  // what has been recorded is in the file within a second
    }
    // Joins the connection threads, so the resets of connections still open are recorded before
    // the file is closed and the count below is final.
    proxy.stop();
    if (!close_recording(r, recording)) return exit_cannot;
    r.say("stopped after " + tools::counted(proxy.connections(), "connection", "connections") + ", recorded in " +
          r.record);
    return 0;
}

int run_serial_proxy(const ProxyRun& r, const std::atomic<bool>& stopping) {
    // Checked before the cast to unsigned, which would turn -1 into 4294967295.
    if (r.baud <= 0) {
        r.complain(r.baud_option + ": " + std::to_string(r.baud) + " is not a line rate");
        return exit_usage;
    }
    const auto baud = static_cast<std::uint32_t>(r.baud);
    const std::string settings = std::to_string(r.baud) + " baud, 8 data bits, no parity, 1 stop bit, no flow control";
    std::string error;
    if (refuse_existing(r, error)) {
        r.complain(error + "; nothing forwarded");
        return exit_cannot;
    }
    // As on TCP, the file is made once both lines are open.
    Recording recording;
    SerialProxy proxy(recording, r.say);
    if (!proxy.open_lines(r.serial, r.probe_serial, baud, error)) {
        r.complain(error);
        return exit_cannot;
    }
    if (!recording.open(
            r.record,
            {"serial line: the probe's device " + r.probe_serial + " at " + settings,
             r.program + " --proxy-serial " + r.probe_serial + " " + r.baud_option + " " + std::to_string(r.baud)},
            error, false, record_mode(r))) {
        r.complain(error + "; nothing forwarded");
        return exit_cannot;
    }
    proxy.start();
    r.say("recording serial proxy on the line " + proxy.front_name() + " (" +
          sim::serial_line_for_library(r.serial, proxy.front_name(), baud) + ") to the probe's device " +
          r.probe_serial + " at " + settings + ", recording into " + r.record);
    for (int tick = 0; !stopping && !proxy.device_gone(); ++tick) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (tick % 20 == 19) recording.flush();
    }
    // Read before stop(), so it tells the device's state as the loop ended; a failed device gives
    // exit status 1 even when a stop was asked for too.
    const bool gone = proxy.device_gone();
    proxy.stop();
    if (!close_recording(r, recording)) return exit_cannot;
    if (gone) {
        r.complain("the probe's device " + r.probe_serial + " has failed; recorded in " + r.record);
        return exit_cannot;
    }
    r.say("stopped, recorded in " + r.record);
    return 0;
}

}  // namespace probelink::capture
