// A program of the build run beside a test: started with arguments and more
// environment, its output (standard output and error) into a file, waited
// for with a limit or ended by force as a crash would end it. It inherits
// nothing of the test's but its output, and ends with the test's process
// however that ends (natively its death signal, on Windows a job that kills
// it when the test's last handle to the job goes).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace probelink::testing {

class ChildProcess {
public:
    // `program` of the build's bin folder (".exe" added on Windows).
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                 const std::vector<std::pair<std::string, std::string>>& environment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const;
    // Its exit status once it has ended within `ms`; -1 when it has not.
    int wait(int ms);
    // Ends it at once, without letting it run another instruction (SIGKILL,
    // TerminateProcess).
    void kill();
    // Asks it to end (SIGTERM); Windows has no such signal: false there.
    bool terminate();
    // What it has written so far.
    std::string output() const;
    // Waits at most `ms` for `text` to appear in its output.
    bool wait_for_output(const std::string& text, int ms) const;

private:
    std::string output_path_;
    int status_ = -1;
#ifdef _WIN32
    void* process_ = nullptr;
    void* job_ = nullptr;
#else
    int pid_ = -1;
#endif
};

}  // namespace probelink::testing
