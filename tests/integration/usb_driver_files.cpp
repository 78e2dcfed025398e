/*
 * Puts a test USB driver where the library under test will look for it, and reads back what that
 * driver and the library did. An install copies a built variant, writes its settings and names a
 * record file in the test's folder, which the record functions later read. When the tests run
 * through a server, the remote library takes the driver's place and one server per process loads
 * the real copy, yet the record still lands in the test's folder. Warnings are gathered by a
 * thread hook on Windows and by capturing standard error elsewhere.
 */
#include "integration/usb_driver_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/child_process.h"
#include "support/library_test.h"
#include "support/loaded_library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <stdlib.h>
#endif

namespace probelink::testing {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char library_suffix[] = ".dll";
#else
constexpr char library_suffix[] = ".so";
#endif

// Shared by the writers of the "record=" setting and the functions that read the record, so both
// sides agree on the path.
constexpr char record_file[] = "driver-record.txt";

}  // namespace

// With "full", the result is test_usb_driver_full.dll or test_usb_driver_full.so in the program's
// folder.
std::string built_driver(const char* variant) {
    return (fs::path(program_dir()) / (std::string("test_usb_driver_") + variant + library_suffix)).string();
}

// A variable that is set but empty counts as not set.
bool through_serve() {
    const char* v = std::getenv("USB_TEST_THROUGH_SERVE");
    return v != nullptr && *v != '\0';
}

namespace {

// The probelink-serve of this process, started at the first install through
// it: it serves the driver at `driver()`, which each install puts there
// afresh (the server loads it for each lease). Never destroyed: it ends with
// this process (see ChildProcess), after this process's own threads, whose
// calls a front-end that leaves with its link open may still be making.
class ServeProcess {
public:
    const std::string& folder() {
        // The stamp is taken once, so each later call returns the same folder. The server is told
        // the driver's path only at its start, so that path must not change afterwards.
        if (folder_.empty()) {
            const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
            folder_ = (fs::temp_directory_path() / ("usb-served-" + std::to_string(stamp))).string();
            fs::create_directories(folder_);
        }
        return folder_;
    }
    std::string driver() { return (fs::path(folder()) / ("served" + std::string(library_suffix))).string(); }
    // The port it serves on, started if need be; 0 when it cannot be.
    int port();

private:
    std::string folder_;
    ChildProcess* server_ = nullptr;
    int port_ = 0;
};

ServeProcess& serve_process() {
    static ServeProcess* p = new ServeProcess;
    return *p;
}

// The port in the server's first line, "... serving the USB driver on 127.0.0.1:PORT".
int port_in(const std::string& text) {
    const std::string mark = "serving the USB driver on 127.0.0.1:";
    const std::size_t at = text.find(mark);
    if (at == std::string::npos || text.find('\n', at) == std::string::npos) return 0;
    return std::atoi(text.c_str() + at + mark.size());
}

int ServeProcess::port() {
    if (server_ == nullptr) {
        // Listening on port 0 lets the system pick a free port, which is why the real number has
        // to be read from the output. The pointer is set before the wait, so a failed start is not
        // tried again and the port stays 0.
        server_ = new ChildProcess("probelink-serve", {"--listen", "127.0.0.1:0"}, {{"PROBELINK_USB_DRIVER", driver()}});
        server_->wait_for_output("serving the USB driver on 127.0.0.1:", 10000);
        port_ = port_in(server_->output());
    }
    return port_;
}

}  // namespace

std::string install_driver(const std::string& folder, const std::string& name, const char* variant,
                           const std::vector<std::string>& settings) {
    if (through_serve()) {
        ServeProcess& server = serve_process();
        const std::string served = server.driver();
        std::error_code ignored;
        fs::remove(served, ignored);
        fs::copy_file(built_driver(variant), served, fs::copy_options::overwrite_existing);
        {
            // The inner scope closes the settings file, so its lines are on disk before the server
            // can be asked for the driver. The record path is in the caller's folder, not the
            // server's.
            std::ofstream out(fs::path(server.folder()) / "test-driver.txt", std::ios::binary | std::ios::trunc);
            for (const std::string& line : settings) out << line << "\n";
            out << "record=" << (fs::path(folder) / record_file).string() << "\n";
        }
        fs::create_directories(folder);
        const fs::path copy = fs::path(folder) / name;
        fs::remove(copy, ignored);
        fs::copy_file(fs::path(program_dir()) / (std::string("probelink_remote_usb") + library_suffix), copy,
                      fs::copy_options::overwrite_existing);
        std::ofstream ini(fs::path(folder) / "probelink_remote_usb.ini", std::ios::binary | std::ios::trunc);
        // At the first install this call starts the server, by which time the driver and its
        // settings are already in place.
        ini << "[server]\naddress=127.0.0.1:" << server.port() << "\n";
        return copy.string();
    }
    fs::create_directories(folder);
    const fs::path copy = fs::path(folder) / name;
    // A new file, never one written over in place: a driver that is still
    // loaded keeps the old one.
    std::error_code ignored;
    fs::remove(copy, ignored);
    fs::copy_file(built_driver(variant), copy, fs::copy_options::overwrite_existing);
    std::ofstream out(fs::path(folder) / "test-driver.txt", std::ios::binary | std::ios::trunc);
    for (const std::string& line : settings) out << line << "\n";
    out << "record=" << (fs::path(folder) / record_file).string() << "\n";
    return copy.string();
}

std::string probe_at(const ProbePeer& peer) { return "probe=127.0.0.1:" + std::to_string(peer.port()); }

// If there is no record file yet, the stream fails to open, the loop does not run and the result
// is empty.
std::vector<std::string> driver_record(const std::string& folder) {
    std::vector<std::string> lines;
    std::ifstream in(fs::path(folder) / record_file);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// With the error code overload, a record that does not exist is not an error.
void clear_driver_record(const std::string& folder) {
    std::error_code ignored;
    fs::remove(fs::path(folder) / record_file, ignored);
}

// Compares whole lines: "Read_USB 15" does not match a recorded "Read_USB 150".
bool recorded(const std::string& folder, const std::string& line) {
    const std::vector<std::string> lines = driver_record(folder);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

#ifdef _WIN32

// GetModuleHandleA takes no reference on the library, so there is nothing to release.
bool library_is_loaded(const std::string& path) { return GetModuleHandleA(path.c_str()) != nullptr; }

void set_environment(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }

namespace {

// A hook procedure receives no pointer of the caller's, so its state lives in these globals. Only
// one watch can therefore be active at a time.
HHOOK hook = nullptr;
std::vector<std::string> boxes;
// Boxes created and not yet seen. Each is counted at its first activation
// only: under Wine a box is activated again, even while it is destroyed,
// when a window of a test running beside this one took the focus.
std::set<HWND> new_boxes;

// "#32770" is the system's window class for dialogs, which message boxes use too.
bool is_box(HWND window) {
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return std::string(name) == "#32770";
}

struct BoxParts {
    std::string text;
    std::string icon = "none";
    std::vector<std::string> buttons;
};

// Called once for each child window of the box, with the BoxParts to fill in as its data.
// Returning TRUE keeps the enumeration going.
BOOL CALLBACK describe_part(HWND child, LPARAM data) {
    BoxParts& p = *reinterpret_cast<BoxParts*>(data);
    char name[64] = {};
    GetClassNameA(child, name, sizeof name);
    char text[256] = {};
    GetWindowTextA(child, text, sizeof text);
    const LONG style = GetWindowLongA(child, GWL_STYLE);
    if (lstrcmpiA(name, "Button") == 0) {
        // The OK button is known by its id, so a translated caption still gives "OK". Other
        // buttons keep their caption, and hidden ones are left out.
        if (style & WS_VISIBLE) p.buttons.push_back(GetDlgCtrlID(child) == IDOK ? "OK" : text);
    } else if (lstrcmpiA(name, "Static") == 0 && (style & SS_TYPEMASK) == SS_ICON) {
        const HICON shown = reinterpret_cast<HICON>(SendMessageA(child, STM_GETICON, 0, 0));
        // The system's stock icons are shared, so loading the warning icon again gives the same
        // handle and comparing handles is enough.
        if (shown != nullptr) p.icon = shown == LoadIconA(nullptr, IDI_WARNING) ? "warning" : "other";
    } else if (lstrcmpiA(name, "Static") == 0 && text[0] != '\0') {
        p.text = text;
    }
    return TRUE;
}

// The box's caption, its text, its icon and its buttons.
std::string describe_box(HWND box) {
    char caption[256] = {};
    GetWindowTextA(box, caption, sizeof caption);
    BoxParts parts;
    EnumChildWindows(box, describe_part, reinterpret_cast<LPARAM>(&parts));
    std::string buttons;
    // Two buttons, OK and Cancel, become "OK,Cancel".
    for (const std::string& b : parts.buttons) buttons += (buttons.empty() ? "" : ",") + b;
    return std::string(caption) + "|" + parts.text + "|" + parts.icon + "|" + buttons;
}

// At creation a box has no children yet, so it is only noted, then described at its first
// activation. The OK command is posted, not sent, so the box handles it from its own message loop
// after this hook has returned.
LRESULT CALLBACK watch_boxes(int code, WPARAM w, LPARAM l) {
    const HWND window = reinterpret_cast<HWND>(w);
    if (code == HCBT_CREATEWND && is_box(window)) {
        new_boxes.insert(window);
    } else if (code == HCBT_ACTIVATE && new_boxes.erase(window) == 1) {
        boxes.push_back(describe_box(window));
        PostMessageA(window, WM_COMMAND, IDOK, 0);
    }
    return CallNextHookEx(hook, code, w, l);
}

}  // namespace

WarningWatch::WarningWatch() {
    boxes.clear();
    new_boxes.clear();
    // Limited to the current thread, so boxes shown by other threads are not seen.
    hook = SetWindowsHookExA(WH_CBT, watch_boxes, nullptr, GetCurrentThreadId());
    watching_ = hook != nullptr;
}

// Unhooks once only. A later call, such as the destructor's, returns the same list again.
std::vector<std::string> WarningWatch::seen() {
    if (watching_) UnhookWindowsHookEx(hook);
    watching_ = false;
    hook = nullptr;
    return boxes;
}

std::string expected_warning() { return "USB|Can not load usb driver|warning|OK"; }


#else

bool library_is_loaded(const std::string& path) {
    // RTLD_NOLOAD gives a handle only if the library is already loaded, but that handle counts as
    // a reference, so it has to be closed again.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return false;
    dlclose(library);
    return true;
}

void set_environment(const char* name, const char* value) {
    if (value != nullptr) {
        setenv(name, value, 1);
    } else {
        unsetenv(name);
    }
}

WarningWatch::WarningWatch() {
    ::testing::internal::CaptureStderr();
    watching_ = true;
}

// Reading the capture also ends it, so a second call returns an empty list.
std::vector<std::string> WarningWatch::seen() {
    std::vector<std::string> lines;
    if (!watching_) return lines;
    watching_ = false;
    std::istringstream text(::testing::internal::GetCapturedStderr());
    std::string line;
    // The remote driver library's own lines are its report, not the
    // library's warnings.
    while (std::getline(text, line)) {
        // Searching backwards from position 0 can match only at the start of the line, so this is
        // a prefix test.
        if (line.rfind("probelink remote USB: ", 0) != 0) lines.push_back(line);
    }
    return lines;
}

std::string expected_warning() { return "Can not load usb driver"; }


#endif

// Ends the hook or the capture even when the test never asked what was seen.
WarningWatch::~WarningWatch() { seen(); }

int run_program(const std::string& program, const std::vector<std::string>& arguments, std::string& output) {
    ChildProcess child(program, arguments);
    // Waits up to 60 seconds. A negative status leads to the child being killed and is reported as
    // 255.
    int status = child.wait(60000);
    if (status < 0) {
        child.kill();
        status = 255;
    }
    output = child.output();
    // Dropping carriage returns turns "a\r\nb" into "a\nb", so tests can compare the same text on
    // each platform.
    output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
    return status;
}

}  // namespace probelink::testing
