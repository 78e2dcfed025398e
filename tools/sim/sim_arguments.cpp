/*
 * Binds command-line options to plain fields, then turns those fields into the SimOptions a
 * virtual probe runs on. add_to() has to run before the parse: CLI11 keeps references to the
 * members and writes the parsed values there, so the object must outlive the parse. to_options()
 * comes after it and makes the checks CLI11 was not given, for the version and the hex codes. Both
 * take the same prefix, so that a message about a silent code names the option as it was
 * registered.
 */
#include "sim_arguments.h"

#include <iostream>

namespace probelink::sim {
namespace {

// "--probe-version" in both programs (probelink-sim's own --version shows the
// program's); the front-end keeps "--sim-version" as another name for it.
std::string version_option(const std::string&) { return "--probe-version"; }

}  // namespace

void SimArguments::add_to(CLI::App& app, const std::string& prefix) {
    // With "--sim-" this gives "--probe-version,--sim-version", which CLI11 reads as two names of
    // one option. With "--" the second name would be "--version", so it is left off.
    const std::string names =
        prefix == "--" ? version_option(prefix) : version_option(prefix) + "," + prefix + "version";
    app.add_option(names, version, "version reported by get_version, as MAJOR.MINOR.PATCH")->capture_default_str();
    app.add_option(prefix + "delay", delay, "milliseconds to wait before each reply")->check(CLI::NonNegativeNumber);
    // "4,10" is cut at the comma into two offsets. Without allow_extra_args(false) a vector option
    // would also swallow the arguments that follow it.
    app.add_option(prefix + "split", split, "send each reply in pieces ending at these offsets (e.g. 4,10)")
        ->delimiter(',')
        ->allow_extra_args(false);
    app.add_option(prefix + "split-pause", split_pause, "milliseconds between the pieces of a reply")
        ->capture_default_str()
        ->check(CLI::NonNegativeNumber);
    app.add_option(prefix + "silent", silent, "command code (hex) that gets no reply; may be repeated")
        ->allow_extra_args(false);
    app.add_option(prefix + "reset-after", reset_after,
                   "reset the TCP connection after replying to N requests (0: never)");
    app.add_option(prefix + "close-after", close_after,
                   "close the TCP connection after replying to N requests (0: never)");
    app.add_option(prefix + "stop-reading-after", stop_reading_after,
                   "stop reading the TCP connection, and keep it open, after replying to N requests (0: never)");
    app.add_flag(prefix + "hold-open", hold_open, "keep the TCP connection open when the library ends its side");
    // 0 is refused here because a seed of 0 means no chaos.
    app.add_option(prefix + "chaos", chaos,
                   "misbehave at random, the same way again for the same SEED: replies late, in pieces, "
                   "too long, too short, held back for the next request or missing; resets, closes, "
                   "stalls, vanishing mid-reply, floods of stray bytes")
        ->option_text("SEED")
        ->check(CLI::PositiveNumber);
    app.add_flag(prefix + "verbose", verbose, "report every request of the virtual probe on standard error");
}

// On false, options may be partly written: a bad silent code is found after the version has been
// stored.
bool SimArguments::to_options(const std::string& prefix, SimOptions& options, std::string& why) const {
    if (!parse_version(version, options.version)) {
        why = version_option(prefix) + ": \"" + version + "\" is not MAJOR.MINOR.PATCH";
        return false;
    }
    options.silent.clear();
    for (const std::string& text : silent) {
        std::uint8_t code = 0;
        if (!parse_command_code(text, code)) {
            why = prefix + "silent: \"" + text + "\" is not a hex command code";
            return false;
        }
        options.silent.insert(code);
    }
    options.delay = std::chrono::milliseconds(delay);
    options.split = split;
    options.split_pause = std::chrono::milliseconds(split_pause);
    options.reset_after = reset_after;
    options.close_after = close_after;
    options.stop_reading_after = stop_reading_after;
    options.hold_open = hold_open;
    options.chaos_seed = chaos;
    options.report = nullptr;
    // Each report is one write, so that it is never torn apart by what
    // another thread of the program prints at the same time.
    if (verbose) {
        options.report = [](const std::string& line) { std::cerr << ("probelink-sim: " + line + "\n") << std::flush; };
    }
    return true;
}

}  // namespace probelink::sim
