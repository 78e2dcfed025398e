/*
 * Starts a helper program for a test and sends its standard output and error to a temporary file,
 * which the test can read or search while the child still runs. The Windows and POSIX halves do
 * the same job with different calls. The constructor starts the child. wait() records its exit
 * status in status_, and kill() and the destructor go by that to tell a finished child from a
 * running one. Destruction ends a child that is still running, then removes the file.
 */
#include "support/child_process.h"

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/library_test.h"
#include "support/loaded_library.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace probelink::testing {

namespace fs = std::filesystem;

namespace {

// The clock stamp keeps apart test processes that share the temporary folder, the counter the
// calls within one process.
std::string new_output_path() {
    static int made = 0;
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    return (fs::temp_directory_path() / ("child-" + std::to_string(stamp) + "-" + std::to_string(++made) + ".txt"))
        .string();
}

}  // namespace

std::string ChildProcess::output() const { return file_text(output_path_); }

// Reads the whole file again every 5 ms. The text is looked for before the clock, so even ms = 0
// gets one look.
bool ChildProcess::wait_for_output(const std::string& text, int ms) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

#ifdef _WIN32

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment)
    : output_path_(new_output_path()) {
    // TRUE makes the handle inheritable, without which the child could not write to it.
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileA(output_path_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string command = "\"" + (fs::path(program_dir()) / (program + ".exe")).string() + "\"";
    for (const std::string& a : arguments) command += " \"" + a + "\"";
    // The child's environment: this process's, with the additions, made
    // here and given back at once (no other thread of a test changes it).
    std::vector<std::pair<std::string, std::string>> before;
    for (const auto& [name, value] : environment) {
        char old[4096] = {};
        const DWORD n = GetEnvironmentVariableA(name.c_str(), old, sizeof old);
        // "\x01" stands for "no old value": the restoring loop below turns it into a null, which
        // deletes the variable again.
        before.emplace_back(name, n > 0 && n < sizeof old ? old : "\x01");
        SetEnvironmentVariableA(name.c_str(), value.c_str());
    }
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = out;
    start.hStdError = out;
    // Only the output is inherited: a socket of the test held open in the
    // child would keep a connection alive that the test has closed.
    STARTUPINFOEXA with{};
    with.StartupInfo = start;
    // With EXTENDED_STARTUPINFO_PRESENT, cb has to give the size of the extended structure, not of
    // the plain one copied in.
    with.StartupInfo.cb = sizeof with;
    HANDLE inherited[] = {out};
    SIZE_T size = 0;
    // This call is expected to fail: it only reports in size how many bytes the list needs.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attributes(size);
    with.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    const bool listed = InitializeProcThreadAttributeList(with.lpAttributeList, 1, 0, &size) &&
                        UpdateProcThreadAttribute(with.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  inherited, sizeof inherited, nullptr, nullptr);
    // The test's standard input is not in the handle list, so its handle would mean nothing in the
    // child.
    with.StartupInfo.hStdInput = nullptr;
    // The system kills the job's processes when its last handle closes, so the child goes even if
    // the test dies without running the destructor.
    job_ = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job_ != nullptr) SetInformationJobObject(job_, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    PROCESS_INFORMATION process{};
    // Suspended, so that the child is in the job before it runs any code of its own. Without the
    // handle list it starts from the plain structure.
    const DWORD flags = CREATE_SUSPENDED | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
    if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                       listed ? &with.StartupInfo : &start, &process)) {
        if (job_ != nullptr) AssignProcessToJobObject(job_, process.hProcess);
        ResumeThread(process.hThread);
        CloseHandle(process.hThread);
        process_ = process.hProcess;
    }
    if (listed) DeleteProcThreadAttributeList(with.lpAttributeList);
    for (const auto& [name, value] : before) {
        SetEnvironmentVariableA(name.c_str(), value == "\x01" ? nullptr : value.c_str());
    }
    CloseHandle(out);
}

// wait(0) collects the status of a child that has already ended, so only a running one is killed.
// The file goes last, once the child no longer holds it open.
ChildProcess::~ChildProcess() {
    if (process_ != nullptr) {
        if (wait(0) < 0) kill();
        CloseHandle(process_);
    }
    if (job_ != nullptr) CloseHandle(job_);
    std::error_code ignored;
    fs::remove(output_path_, ignored);
}

bool ChildProcess::started() const { return process_ != nullptr; }

int ChildProcess::wait(int ms) {
    if (status_ >= 0 || process_ == nullptr) return status_;
    if (WaitForSingleObject(process_, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) return -1;
    DWORD code = 255;
    GetExitCodeProcess(process_, &code);
    status_ = static_cast<int>(code);
    return status_;
}

bool ChildProcess::terminate() { return false; }

void ChildProcess::kill() {
    if (process_ == nullptr || status_ >= 0) return;
    // 137 is 128 + 9, what the POSIX wait() gives for a child ended by SIGKILL.
    TerminateProcess(process_, 137);
    wait(10000);
}

#else

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const std::vector<std::pair<std::string, std::string>>& environment)
    : output_path_(new_output_path()) {
    const std::string path = (fs::path(program_dir()) / program).string();
    std::vector<std::string> args{path};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // A failed fork gives -1, which started() reports as false.
    const pid_t pid = fork();
    if (pid == 0) {
        // The setting outlasts execv, so the child is killed if the test dies first.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int out = open(output_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        const int none = open("/dev/null", O_RDONLY);
        if (none >= 0) dup2(none, 0);
        // Nothing of the test's own: a socket of the test held open here would
        // keep a connection alive that the test has closed.
        close_range(3, ~0U, 0);
        // Set after the fork, so the test's own environment stays as it was.
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        // _exit skips the exit handlers and stdio buffers copied from the test. A program that
        // cannot be run thus shows as status 127, while started() is still true.
        _exit(127);
    }
    pid_ = pid;
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && wait(0) < 0) kill();
    std::error_code ignored;
    fs::remove(output_path_, ignored);
}

bool ChildProcess::started() const { return pid_ > 0; }

// Gives the exit status, or -1 if the child is still running after ms. waitpid hands out a status
// only once, so it is kept in status_ for later calls.
int ChildProcess::wait(int ms) {
    if (status_ >= 0 || pid_ <= 0) return status_;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // An exit with 3 gives 3, an end by SIGTERM (15) gives 143.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (std::chrono::steady_clock::now() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// True means that the signal was sent, not that the child has ended: wait() tells that.
bool ChildProcess::terminate() { return pid_ > 0 && ::kill(pid_, SIGTERM) == 0; }

void ChildProcess::kill() {
    // Once the child has been waited for, its pid may belong to another process.
    if (pid_ <= 0 || status_ >= 0) return;
    ::kill(pid_, SIGKILL);
    // Collects the killed child, so that no zombie stays and status_ is set.
    wait(10000);
}

#endif

}  // namespace probelink::testing
