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
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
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

bool through_serve() {
    const char* v = std::getenv("USB_TEST_THROUGH_SERVE");
    return v != nullptr && *v != '\0';
}

namespace {

// The probelink-serve of this process, started at the first install through
// it and ended with the process: it serves the driver at `driver()`, which
// each install puts there afresh (the server loads it for each lease).
class ServeProcess {
public:
    // Left to end with this process (its death signal, its job): ended
    // here, before this process's own threads, it would fail the calls of
    // a front-end that leaves with its link open under it.
    ~ServeProcess() = default;
    const std::string& folder() {
        if (folder_.empty()) {
            folder_ = (fs::temp_directory_path() / ("usb-served-" + std::to_string(process_id()))).string();
            fs::create_directories(folder_);
        }
        return folder_;
    }
    std::string driver() { return (fs::path(folder()) / ("served" + std::string(library_suffix))).string(); }
    // The port it serves on, started if need be; 0 when it cannot be.
    int port() {
        if (port_ == 0) start();
        return port_;
    }

private:
    void start();
    void end();
    static long process_id();
    std::string folder_;
    int port_ = 0;
#ifdef _WIN32
    HANDLE process_ = nullptr;
    HANDLE job_ = nullptr;
#else
    pid_t pid_ = -1;
    int output_ = -1;
#endif
};

ServeProcess& serve_process() {
    static ServeProcess p;
    return p;
}

// The port in the server's first line, "... serving the USB driver on 127.0.0.1:PORT".
int port_in(const std::string& text) {
    const std::string mark = "serving the USB driver on 127.0.0.1:";
    const std::size_t at = text.find(mark);
    if (at == std::string::npos || text.find('\n', at) == std::string::npos) return 0;
    return std::atoi(text.c_str() + at + mark.size());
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

long ServeProcess::process_id() { return static_cast<long>(GetCurrentProcessId()); }

void ServeProcess::start() {
    const std::string log = (fs::path(folder()) / "serve-output.txt").string();
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(log.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string command = "\"" + (fs::path(program_dir()) / "probelink-serve.exe").string() +
                          "\" --listen 127.0.0.1:0";
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = out;
    start.hStdError = out;
    // Ended with this process: its job goes when the last handle to it does.
    job_ = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    char before[4096] = {};
    const DWORD had = GetEnvironmentVariableA("PROBELINK_USB_DRIVER", before, sizeof before);
    SetEnvironmentVariableA("PROBELINK_USB_DRIVER", driver().c_str());
    PROCESS_INFORMATION process{};
    const BOOL made = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                     nullptr, &start, &process);
    SetEnvironmentVariableA("PROBELINK_USB_DRIVER", had > 0 && had < sizeof before ? before : nullptr);
    CloseHandle(out);
    if (!made) return;
    AssignProcessToJobObject(job_, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    process_ = process.hProcess;
    for (int i = 0; i < 200 && port_ == 0; ++i) {
        Sleep(50);
        port_ = port_in(file_text(log));
    }
}

void ServeProcess::end() {
    if (process_ != nullptr) {
        TerminateProcess(process_, 0);
        WaitForSingleObject(process_, 5000);
        CloseHandle(process_);
    }
    if (job_ != nullptr) CloseHandle(job_);
    process_ = nullptr;
    job_ = nullptr;
    port_ = 0;
}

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

long ServeProcess::process_id() { return static_cast<long>(getpid()); }

void ServeProcess::start() {
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) return;
    const std::string program = (fs::path(program_dir()) / "probelink-serve").string();
    const std::string log = (fs::path(folder()) / "serve-log.txt").string();
    const std::string served = driver();
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // ended with the test's process, however it ends
        dup2(pipe_ends[1], 1);
        const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err >= 0) dup2(err, 2);
        close(pipe_ends[0]);
        setenv("PROBELINK_USB_DRIVER", served.c_str(), 1);
        // Nothing of the test's own: a socket of the test held open here would
        // keep a connection alive that the test has closed.
        close_range(3, ~0U, 0);
        execl(program.c_str(), program.c_str(), "--listen", "127.0.0.1:0", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe_ends[1]);
    if (pid < 0) {
        close(pipe_ends[0]);
        return;
    }
    pid_ = pid;
    output_ = pipe_ends[0];  // kept open: the server's later lines must not meet a closed pipe
    std::string text;
    pollfd p{output_, POLLIN, 0};
    while (port_ == 0 && poll(&p, 1, 10000) == 1) {
        char chunk[256];
        const ssize_t n = read(output_, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        port_ = port_in(text);
    }
}

void ServeProcess::end() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (output_ >= 0) close(output_);
    pid_ = -1;
    output_ = -1;
    port_ = 0;
}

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
    // The remote driver library's own lines are its report, not the
    // library's warnings.
    while (std::getline(text, line)) {
        if (line.rfind("probelink remote USB: ", 0) != 0) lines.push_back(line);
    }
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
