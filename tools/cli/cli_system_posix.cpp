// The front-end's questions to a POSIX system.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "cli_system.h"

namespace probelink::cli {
namespace fs = std::filesystem;

// The environment is asked first, so a mapping made by map_com_device wins over the built-in name,
// and an empty variable counts as unset. Without one, COM1 gives /dev/ttyS0. The number is not
// checked here; callers keep it at 1 or above.
std::string com_device(int number) {
    const std::string name = "PROBELINK_COM" + std::to_string(number);
    const char* given = std::getenv(name.c_str());
    if (given != nullptr && given[0] != '\0') return given;
    return "/dev/ttyS" + std::to_string(number - 1);
}

bool map_com_device(int number, const std::string& path, std::string& why) {
    struct stat about {};
    // A path that stat cannot find skips every check and is still mapped, because the connect
    // gives the better reason for it.
    if (::stat(path.c_str(), &about) == 0) {
        if (S_ISDIR(about.st_mode) || S_ISREG(about.st_mode)) {
            why = "--serial-device " + path + " is " + (S_ISDIR(about.st_mode) ? "a folder" : "a regular file") +
                  ", not a serial device";
            return false;
        }
        // What the serial link needs of a device is its line settings: a
        // device that has none (/dev/null, a pipe) would connect and then
        // carry nothing.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        // A failed open is no refusal: control goes on to the setenv, so a busy port is mapped
        // too.
        if (fd >= 0) {
            termios settings{};
            const bool terminal = ::isatty(fd) != 0 && ::tcgetattr(fd, &settings) == 0;
            ::close(fd);
            if (!terminal) {
                why = "--serial-device " + path + " is not a terminal, so not a serial device";
                return false;
            }
        }
    }
    const std::string name = "PROBELINK_COM" + std::to_string(number);
    // The last argument lets this run's choice replace a variable that the user had already
    // exported. com_device and list_serial_ports read it back with getenv, so call this while no
    // other thread reads the environment.
    if (::setenv(name.c_str(), path.c_str(), 1) != 0) {
        why = std::string("--serial-device: ") + std::strerror(errno);
        return false;
    }
    return true;
}

bool replace_file(const std::string& from, const std::string& to, std::string& why) {
    // A POSIX rename swaps the name in one step but fails across file systems, which is why
    // copy_file_in_place builds its copy beside the target.
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    why = std::strerror(errno);
    return false;
}

// Makes a new attempt instead of examining the failed one, so the answer describes the host as it
// is now. `wait_ms` bounds the connect alone; resolving the name can take longer.
std::string tcp_failure_reason(const std::string& host, int port, int wait_ms) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int resolved = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (resolved != 0 || found == nullptr) {
        return "the name \"" + host + "\" does not resolve (" + ::gai_strerror(resolved) + ")";
    }
    // Takes the first IPv4 address by value, so that the list can be freed before the address is
    // used.
    sockaddr_in at = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
    ::freeaddrinfo(found);
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    char address[INET_ADDRSTRLEN] = "?";
    ::inet_ntop(AF_INET, &at.sin_addr, address, sizeof address);
    const std::string where = std::string(address) + ":" + std::to_string(port);

    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return std::string("no socket: ") + std::strerror(errno);
    int error = 0;
    if (::connect(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
        error = errno;
        // A non-blocking connect normally reports EINPROGRESS; another error is final and goes
        // straight to the texts below.
        if (error == EINPROGRESS) {
            pollfd p{s, POLLOUT, 0};
            const int ready = ::poll(&p, 1, wait_ms);
            if (ready <= 0) {
                ::close(s);
                return "no answer from " + where + " within " + std::to_string(wait_ms / 1000) +
                       " s (a firewall that drops, a host that is off, or a wrong address)";
            }
            // POLLOUT says that the attempt is over, not that it worked. SO_ERROR replaces
            // EINPROGRESS with the real outcome, 0 for a connection.
            socklen_t length = sizeof error;
            ::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length);
        }
    }
    ::close(s);
    if (error == 0) return where + " accepts a connect now (it may have been busy, or have come up since)";
    if (error == ECONNREFUSED) return "refused: nothing listens on " + where;
    return where + ": " + std::strerror(error);
}

std::string serial_failure_reason(int number) {
    const std::string path = com_device(number);
    struct stat about {};
    // stat follows links, so a by-id name is judged by the device it leads to.
    if (::stat(path.c_str(), &about) != 0) {
        if (errno == ENOENT) return "no such device: " + path;
        return path + ": " + std::strerror(errno);
    }
    if (!S_ISCHR(about.st_mode)) return path + " is not a serial device";
    // O_NONBLOCK keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
    // becoming this process's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Kept aside because the group lookup below may change errno.
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            // A group id without a name gives null here, and the message then shows the number.
            const group* owner = ::getgrgid(about.st_gid);
            return "no permission to open " + path + " (" + std::strerror(error) + "; its group is " +
                   (owner != nullptr ? owner->gr_name : std::to_string(about.st_gid)) + ")";
        }
        if (error == EBUSY) return path + " is busy: another program holds it exclusively";
        if (error == ENXIO || error == ENODEV) return path + ": no device behind it (" + std::strerror(error) + ")";
        return path + ": " + std::strerror(error);
    }
    int exclusive = 0;
    // A privileged process can open a port that another holds exclusively, so a successful open
    // does not prove it free; the flag itself is asked for. Where the ioctl fails, the port counts
    // as not held.
    const bool held = ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
    ::close(fd);
    if (held) return path + " is busy: another program holds it exclusively";
    return path + " opens now (it may have been busy)";
}

// Gathers devices from three sources into one map keyed by path, then works out for each the
// connect text that reaches it.
std::vector<PortEntry> list_serial_ports() {
    std::map<std::string, PortEntry> found;  // by device, in name order
    // With an error code, opening a directory that is missing gives an empty loop instead of an
    // exception.
    std::error_code ignored;
    auto add = [&](const std::string& device, const std::string& about) {
        // The first mention creates the entry and later ones extend it, so a device found by two
        // sources is listed once with its notes joined by commas.
        PortEntry& e = found[device];
        e.device = device;
        if (!about.empty()) e.about = e.about.empty() ? about : e.about + ", " + about;
    };
    // The names that stay the same whichever order adapters come in.
    for (const fs::directory_entry& link : fs::directory_iterator("/dev/serial/by-id", ignored)) {
        // Resolves the link to the node's own path, the key that the /dev scan uses as well. A
        // dangling link gives an empty path and is skipped.
        const fs::path target = fs::canonical(link.path(), ignored);
        if (!target.empty()) add(target.string(), link.path().string());
    }
    for (const fs::directory_entry& node : fs::directory_iterator("/dev", ignored)) {
        const std::string name = node.path().filename().string();
        if (name.rfind("ttyUSB", 0) == 0 || name.rfind("ttyACM", 0) == 0) add(node.path().string(), "");
        // Every kernel makes ttyS nodes; a port is present when a driver
        // stands behind it.
        if (name.rfind("ttyS", 0) == 0 && fs::exists("/sys/class/tty/" + name + "/device/driver", ignored)) {
            add(node.path().string(), "");
        }
    }
    // The devices that PROBELINK_COMn names for this run.
    for (int n = 1; n <= 256; ++n) {
        const std::string name = "PROBELINK_COM" + std::to_string(n);
        const char* given = std::getenv(name.c_str());
        if (given == nullptr || given[0] == '\0') continue;
        // The key is the variable's text as written, which is also what com_device returns, so the
        // number search below finds it.
        if (fs::exists(given, ignored)) add(given, "COM" + std::to_string(n) + " by " + name);
    }
    std::vector<PortEntry> ports;
    for (auto& [device, entry] : found) {
        int number = 0;
        // The lowest matching number wins and 0 means none. /dev/ttyS0 becomes COM1 unless
        // PROBELINK_COM1 names another device; an unmapped /dev/ttyUSB0 gets the --serial-device
        // form.
        for (int n = 1; n <= 256 && number == 0; ++n) {
            if (com_device(n) == device) number = n;
        }
        if (number != 0) {
            entry.connect = "--connect COM" + std::to_string(number) + ",115200";
        } else {
            entry.connect = "--serial-device " + device + " --connect COM1,115200";
        }
        ports.push_back(entry);
    }
    return ports;
}

void interrupt_watch() {
    // Every thread started after this blocks SIGINT; one thread takes it.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    // The mask is inherited by threads started later. A thread started earlier would keep SIGINT
    // open and could take its default action, which ends the process.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // The set is captured by value because the thread outlives this function's frame; it is
    // detached because its loop never ends.
    std::thread([set] {
        for (;;) {
            int signal = 0;
            // Each on a thread of its own, so that this one takes the next.
            if (sigwait(&set, &signal) == 0) std::thread(interrupt_arrived).detach();
        }
    }).detach();
}

}  // namespace probelink::cli
