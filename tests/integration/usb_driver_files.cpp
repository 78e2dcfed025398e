#include "integration/usb_driver_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/library_test.h"
#include "support/loaded_library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/wait.h>
#endif

namespace probelink::testing {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char library_suffix[] = ".dll";
#else
constexpr char library_suffix[] = ".so";
#endif

constexpr char record_file[] = "driver-record.txt";

}  // namespace

std::string built_driver(const char* variant) {
    return (fs::path(program_dir()) / (std::string("test_usb_driver_") + variant + library_suffix)).string();
}

std::string install_driver(const std::string& folder, const std::string& name, const char* variant,
                           const std::vector<std::string>& settings) {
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

std::vector<std::string> driver_record(const std::string& folder) {
    std::vector<std::string> lines;
    std::ifstream in(fs::path(folder) / record_file);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

void clear_driver_record(const std::string& folder) {
    std::error_code ignored;
    fs::remove(fs::path(folder) / record_file, ignored);
}

bool recorded(const std::string& folder, const std::string& line) {
    const std::vector<std::string> lines = driver_record(folder);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

#ifdef _WIN32

bool library_is_loaded(const std::string& path) { return GetModuleHandleA(path.c_str()) != nullptr; }

void set_environment(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }

namespace {

HHOOK hook = nullptr;
std::vector<std::string> boxes;
// Boxes created and not yet seen. Each is counted at its first activation
// only: under Wine a box is activated again, even while it is destroyed,
// when a window of a test running beside this one took the focus.
std::set<HWND> new_boxes;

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

BOOL CALLBACK describe_part(HWND child, LPARAM data) {
    BoxParts& p = *reinterpret_cast<BoxParts*>(data);
    char name[64] = {};
    GetClassNameA(child, name, sizeof name);
    char text[256] = {};
    GetWindowTextA(child, text, sizeof text);
    const LONG style = GetWindowLongA(child, GWL_STYLE);
    if (lstrcmpiA(name, "Button") == 0) {
        if (style & WS_VISIBLE) p.buttons.push_back(GetDlgCtrlID(child) == IDOK ? "OK" : text);
    } else if (lstrcmpiA(name, "Static") == 0 && (style & SS_TYPEMASK) == SS_ICON) {
        const HICON shown = reinterpret_cast<HICON>(SendMessageA(child, STM_GETICON, 0, 0));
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
    for (const std::string& b : parts.buttons) buttons += (buttons.empty() ? "" : ",") + b;
    return std::string(caption) + "|" + parts.text + "|" + parts.icon + "|" + buttons;
}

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
    hook = SetWindowsHookExA(WH_CBT, watch_boxes, nullptr, GetCurrentThreadId());
    watching_ = hook != nullptr;
}

std::vector<std::string> WarningWatch::seen() {
    if (watching_) UnhookWindowsHookEx(hook);
    watching_ = false;
    hook = nullptr;
    return boxes;
}

std::string expected_warning() { return "USB|Can not load usb driver|warning|OK"; }

int run_program(const std::string& program, const std::vector<std::string>& arguments, std::string& output) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string out_path = (fs::temp_directory_path() / ("usb-run-" + std::to_string(stamp) + ".txt")).string();
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string command = "\"" + (fs::path(program_dir()) / (program + ".exe")).string() + "\"";
    for (const std::string& a : arguments) command += " \"" + a + "\"";
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = out;
    start.hStdError = out;
    PROCESS_INFORMATION process{};
    DWORD status = 255;
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &start, &process)) {
        WaitForSingleObject(process.hProcess, 60000);
        GetExitCodeProcess(process.hProcess, &status);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(out);
    output = file_text(out_path);
    output.erase(std::remove(output.begin(), output.end(), '\r'), output.end());
    std::error_code ignored;
    fs::remove(out_path, ignored);
    return static_cast<int>(status);
}

#else

bool library_is_loaded(const std::string& path) {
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

std::vector<std::string> WarningWatch::seen() {
    std::vector<std::string> lines;
    if (!watching_) return lines;
    watching_ = false;
    std::istringstream text(::testing::internal::GetCapturedStderr());
    std::string line;
    while (std::getline(text, line)) lines.push_back(line);
    return lines;
}

std::string expected_warning() { return "Can not load usb driver"; }

int run_program(const std::string& program, const std::vector<std::string>& arguments, std::string& output) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::string out_path = (fs::temp_directory_path() / ("usb-run-" + std::to_string(stamp) + ".txt")).string();
    auto quoted = [](const std::string& s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string command = quoted((fs::path(program_dir()) / program).string());
    for (const std::string& a : arguments) command += " " + quoted(a);
    command += " >" + quoted(out_path) + " 2>&1 </dev/null";
    const int status = std::system(command.c_str());
    output = file_text(out_path);
    std::error_code ignored;
    fs::remove(out_path, ignored);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

#endif

WarningWatch::~WarningWatch() { seen(); }

}  // namespace probelink::testing
