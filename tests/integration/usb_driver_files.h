// The test driver library (tests/usb_driver) as the USB tests use it: a
// variant copied into a folder of the test's own under the name the library
// looks for, its settings file beside it, and the record of its calls.
#pragma once

#include <string>
#include <vector>

#include "support/probe_peer.h"

namespace probelink::testing {

// Whether the suite runs through the network (USB_TEST_THROUGH_SERVE set):
// then install_driver puts the remote driver library in the driver's place,
// and the test driver goes behind a probelink-serve of this process's own,
// with the same settings and the same record.
bool through_serve();

// The built variant: "full", "no_write", "no_read" or "no_is_connected".
std::string built_driver(const char* variant);

// Copies the variant into `folder` as `name` and writes its settings beside
// it: `settings` lines, and a record file in `folder`. The path of the copy.
std::string install_driver(const std::string& folder, const std::string& name, const char* variant,
                           const std::vector<std::string>& settings);

// The settings line that points the driver at the probe.
std::string probe_at(const ProbePeer& peer);

// The calls the driver in `folder` has recorded, one line each.
std::vector<std::string> driver_record(const std::string& folder);
void clear_driver_record(const std::string& folder);
bool recorded(const std::string& folder, const std::string& line);

// Whether the library at `path` is loaded in this process.
bool library_is_loaded(const std::string& path);

// Sets an environment variable of the process; null unsets it.
void set_environment(const char* name, const char* value);

// Sees the warnings that the library shows while it lives: on Windows each
// message box of this thread (seen by a CBT hook, described, and closed with
// OK), elsewhere each line on standard error. On Windows a box is described as
// "caption|text|icon|buttons", e.g. "USB|Can not load usb driver|warning|OK".
class WarningWatch {
public:
    WarningWatch();
    ~WarningWatch();
    WarningWatch(const WarningWatch&) = delete;
    WarningWatch& operator=(const WarningWatch&) = delete;
    // What was seen up to now; ends the watch.
    std::vector<std::string> seen();

private:
    bool watching_ = false;
};

// What the library shows for a driver it cannot load, as WarningWatch sees it.
std::string expected_warning();

// Runs a program of the build's bin folder with `arguments`; its exit
// status, with its standard output and error in `output`.
int run_program(const std::string& program, const std::vector<std::string>& arguments, std::string& output);

}  // namespace probelink::testing
