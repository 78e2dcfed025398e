/*
 * Does through the Win32 API what the benchmark asks of the system. Allocations are counted by
 * rewriting import slots of the loaded library, so its calls are counted and the benchmark's own
 * are not. ServeProcess::start() creates the output files, a job and a suspended child, puts the
 * child into the job, lets it run and then polls the output file for the port. Handles are kept as
 * integers with -1 for none; ServeProcess::stop() and PlainSerial::close() give them up and set -1
 * again.
 */
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>

#include "bench_system.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

using MallocFn = void*(__cdecl*)(std::size_t);
using CallocFn = void*(__cdecl*)(std::size_t, std::size_t);
using ReallocFn = void*(__cdecl*)(void*, std::size_t);
// Null until redirect() fills them; the wrappers are reached through the redirected slots alone,
// so they find them set.
MallocFn real_malloc = nullptr;
CallocFn real_calloc = nullptr;
ReallocFn real_realloc = nullptr;

void* __cdecl counting_malloc(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return real_malloc(size);
}
void* __cdecl counting_calloc(std::size_t count, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return real_calloc(count, size);
}
void* __cdecl counting_realloc(void* block, std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    return real_realloc(block, size);
}

// Points one slot of the import address table at `replacement`, keeping what
// it held in `original`.
template <typename Fn>
bool redirect(IMAGE_THUNK_DATA* slot, Fn& original, Fn replacement) {
    DWORD was = 0;
    // Import slots usually lie in read-only memory, so the page is made writable for the change
    // and then given its old protection back.
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &was)) return false;
    // Saved before the slot changes: another thread may call through the slot at once, and the
    // wrapper needs the original by then.
    original = reinterpret_cast<Fn>(slot->u1.Function);
    slot->u1.Function = reinterpret_cast<decltype(slot->u1.Function)>(replacement);
    VirtualProtect(slot, sizeof *slot, was, &was);
    return true;
}

}  // namespace

namespace bench {

std::int64_t process_cpu_ns() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto ns = [](FILETIME t) {
        // A FILETIME counts units of 100 ns in two 32-bit halves. The high half is widened before
        // the shift, as 32 bits cannot hold the result. 10000 units give 1000000 ns, or 1 ms.
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) * 100;
    };
    return ns(kernel) + ns(user);
}

std::string program_path() {
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    return std::string(path, n);
}

bool PeerProcess::start(std::uint16_t&, std::uint16_t&, std::string& error) {
    error =
        "on Windows the peer runs outside: start it with --peer (natively) and give its ports with --port and "
        "--hold-port";
    return false;
}

void PeerProcess::stop() {}

// The library's calls into the C runtime's allocator go through its import
// address table: the msvcrt.dll slots of malloc, calloc and realloc are
// pointed at counting wrappers.
bool allocation_counting_start(void* library) {
    // A module handle is the address the DLL is mapped at, and the offsets in its headers count
    // from there. Call this once per loaded library: a second pass would save the wrapper as the
    // original, and it would then call itself.
    auto* base = static_cast<unsigned char*>(library);
    if (base == nullptr) return false;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return false;
    const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0) return false;

    int found = 0;
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), "msvcrt.dll") != 0) continue;
        // After loading, FirstThunk holds addresses and no longer names; the names are still in
        // the table at OriginalFirstThunk.
        const DWORD names_at = d->OriginalFirstThunk != 0 ? d->OriginalFirstThunk : d->FirstThunk;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + names_at);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        // Both tables run in step: the name at index 3 belongs to the slot at index 3.
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* by_name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            const char* name = reinterpret_cast<const char*>(by_name->Name);
            if (std::strcmp(name, "malloc") == 0) {
                found += redirect(slots, real_malloc, &counting_malloc);
            } else if (std::strcmp(name, "calloc") == 0) {
                found += redirect(slots, real_calloc, &counting_calloc);
            } else if (std::strcmp(name, "realloc") == 0) {
                found += redirect(slots, real_realloc, &counting_realloc);
            }
        }
    }
    // One redirected function is enough: a library that imports malloc and realloc but not calloc
    // gives 2, and so true.
    return found > 0;
}

std::uint64_t allocation_count() { return allocations.load(std::memory_order_relaxed); }

// Changes the environment that GetEnvironmentVariable reads, not the copy the C runtime keeps for
// getenv. A null value removes the variable.
void set_environment(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }

void trace_mark(const char* text) {
    if (HANDLE event = CreateEventA(nullptr, FALSE, FALSE, text)) CloseHandle(event);
}

bool PlainSerial::open(const std::string& device, std::string& error) {
    close();
    // A share mode of 0 opens the port for this object alone, so the library must have closed it.
    // Without the overlapped flag, reads and writes block, as exchange() expects.
    const HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = device + ": cannot open (error " + std::to_string(GetLastError()) + ")";
        return false;
    }
    DCB line{};
    line.DCBlength = sizeof line;
    if (GetCommState(h, &line)) {
        line.BaudRate = 115200;
        line.ByteSize = 8;
        line.Parity = NOPARITY;
        line.StopBits = ONESTOPBIT;
        line.fBinary = TRUE;
        SetCommState(h, &line);
    }
    // A read returns as soon as a byte is there, or after 2 s with none.
    COMMTIMEOUTS limits{};
    // Windows gives this pairing of MAXDWORD values its special meaning; with zeros instead, a
    // read would wait until the buffer was full or the time was up.
    limits.ReadIntervalTimeout = MAXDWORD;
    limits.ReadTotalTimeoutMultiplier = MAXDWORD;
    limits.ReadTotalTimeoutConstant = 2000;
    limits.WriteTotalTimeoutConstant = 2000;
    SetCommTimeouts(h, &limits);
    PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR);
    device_ = reinterpret_cast<std::intptr_t>(h);
    return true;
}

bool PlainSerial::exchange(const std::uint8_t* packet, int send_length, std::uint8_t* reply, int reply_length) {
    const HANDLE h = reinterpret_cast<HANDLE>(device_);
    for (int sent = 0; sent < send_length;) {
        DWORD n = 0;
        if (!WriteFile(h, packet + sent, static_cast<DWORD>(send_length - sent), &n, nullptr) || n == 0) return false;
        sent += static_cast<int>(n);
    }
    for (int got = 0; got < reply_length;) {
        DWORD n = 0;
        // A read that timed out succeeds with n at 0, so both have to be checked.
        if (!ReadFile(h, reply + got, static_cast<DWORD>(reply_length - got), &n, nullptr) || n == 0) return false;
        got += static_cast<int>(n);
    }
    return true;
}

void PlainSerial::close() {
    if (device_ != -1) CloseHandle(reinterpret_cast<HANDLE>(device_));
    device_ = -1;
}

}  // namespace bench

namespace bench {

namespace {

std::string file_text(const std::string& path) {
    std::string text;
    // The child still has this file open for writing, so the open has to share writing or it would
    // fail.
    const HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return text;
    char chunk[512];
    DWORD n = 0;
    while (ReadFile(f, chunk, sizeof chunk, &n, nullptr) && n > 0) text.append(chunk, n);
    CloseHandle(f);
    return text;
}

// The TRUE lets a child inherit the handle. CREATE_ALWAYS empties the file, so no port of an
// earlier run is read from it.
HANDLE inheritable_file(const std::string& path) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

bool ServeProcess::start(const std::string& program, const std::string& driver, const std::string& output,
                         const std::string& log, std::uint16_t& port, std::string& error) {
    stop();
    const HANDLE out = inheritable_file(output);
    const HANDLE err = inheritable_file(log);
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
        if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
        error = "cannot write " + output + " or " + log;
        return false;
    }
    // Quoted, so that a path with spaces stays one argument. Port 0 lets the system pick a free
    // one.
    std::string command = "\"" + program + "\" --listen 127.0.0.1:0";
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = out;
    start.hStdError = err;
    // Ended with this process: the job goes when its last handle does.
    const HANDLE job = CreateJobObjectA(nullptr, nullptr);
    if (job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        job_ = reinterpret_cast<std::intptr_t>(job);
    }
    // The child inherits the driver's name from this process's environment,
    // which is put back at once.
    char before[4096] = {};
    const DWORD had = GetEnvironmentVariableA("PROBELINK_USB_DRIVER", before, sizeof before);
    SetEnvironmentVariableA("PROBELINK_USB_DRIVER", driver.c_str());
    PROCESS_INFORMATION made{};
    // Handles are inherited so that the child gets its output files. It starts suspended, so that
    // nothing of it runs before it is in the job.
    const BOOL started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                                        nullptr, &start, &made);
    // With the variable unset before, had is 0 and the null removes it again.
    SetEnvironmentVariableA("PROBELINK_USB_DRIVER", had > 0 && had < sizeof before ? before : nullptr);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) {
        error = "could not start " + program + " (error " + std::to_string(GetLastError()) + ")";
        stop();
        return false;
    }
    if (job != nullptr) AssignProcessToJobObject(job, made.hProcess);
    ResumeThread(made.hThread);
    CloseHandle(made.hThread);
    process_ = reinterpret_cast<std::intptr_t>(made.hProcess);
    for (int i = 0; i < 500; ++i) {
        port = served_port(file_text(output));
        if (port != 0) return true;
        // Waits 20 ms, or less when the child ends; 500 rounds make the 10 s.
        if (WaitForSingleObject(made.hProcess, 20) == WAIT_OBJECT_0) {
            error = program + " ended before it served: " + file_text(log);
            stop();
            return false;
        }
    }
    error = program + " did not say its port within 10 s: " + file_text(log);
    stop();
    return false;
}

void ServeProcess::stop() {
    if (process_ != -1) {
        const HANDLE process = reinterpret_cast<HANDLE>(process_);
        TerminateProcess(process, 0);
        // TerminateProcess returns before the process is gone, so its end is awaited, for 5 s at
        // most.
        WaitForSingleObject(process, 5000);
        CloseHandle(process);
    }
    // Tested apart from the process, since a failed start can leave a job alone. Closing it ends
    // whatever is still in it.
    if (job_ != -1) CloseHandle(reinterpret_cast<HANDLE>(job_));
    process_ = -1;
    job_ = -1;
}

}  // namespace bench
