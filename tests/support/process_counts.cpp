#include "support/process_counts.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they need.
#include <psapi.h>
#include <tlhelp32.h>
#include <winternl.h>
#else
#include <dirent.h>
#include <time.h>
#endif

namespace probelink::testing {

namespace fs = std::filesystem;

std::int64_t process_cpu_ms() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ms = [](FILETIME t) {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) /
               10000;
    };
    return ms(kernel) + ms(user);
#else
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
#endif
}

#ifdef _WIN32
namespace {

using QueryObject = NTSTATUS(NTAPI*)(HANDLE, OBJECT_INFORMATION_CLASS, PVOID, ULONG, PULONG);

QueryObject query_object() {
    static const QueryObject query = reinterpret_cast<QueryObject>(
        reinterpret_cast<void (*)()>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    return query;
}

// The object's type name or its name, in ASCII; empty when it has none.
std::string object_text(HANDLE h, OBJECT_INFORMATION_CLASS what) {
    alignas(8) unsigned char buffer[1024];
    ULONG length = 0;
    const QueryObject query = query_object();
    if (query == nullptr) return "?";
    const NTSTATUS status = query(h, what, buffer, sizeof buffer - 2, &length);
    if (status < 0) {  // "?" and the status, to tell a closed handle from an object not told
        char text[16];
        std::snprintf(text, sizeof text, "?%08lx", static_cast<unsigned long>(status));
        return text;
    }
    const auto& text = *reinterpret_cast<const UNICODE_STRING*>(buffer);
    std::string s;
    for (USHORT i = 0; i < text.Length / 2; ++i) s += text.Buffer[i] < 0x80 ? static_cast<char>(text.Buffer[i]) : '?';
    return s;
}

// The heap part of a winpthreads mutex (mutex_impl_t): its state and kind
// (0 to 2 each), then its wait event, made at its first contention.
struct RuntimeMutex {
    int state;
    int kind;
    HANDLE event;
    unsigned recursion;
    DWORD owner;
};

// The heap part of a winpthreads condition variable (cond_t), made with its
// two semaphores at its first wait; `valid` says it is one.
struct RuntimeCondition {
    unsigned valid;
    int busy;
    LONG waiters, unblock, gone;
    CRITICAL_SECTION count_lock, queue_lock;
    LONG queue_value;
    CRITICAL_SECTION broadcast_lock;
    LONG broadcast_value;
    HANDLE queue, broadcast;
};
constexpr unsigned live_condition = 0xC0BAB1FD;

// Which of `candidates` (events and semaphores) belong to a live runtime
// mutex or condition variable: the heap blocks that are one and name them.
// Nothing is allocated while a heap is walked, so that it holds still.
void mark_runtime_handles(const std::vector<HANDLE>& candidates, std::vector<char>& marked) {
    marked.assign(candidates.size(), 0);
    if (candidates.empty()) return;
    const auto mark = [&](HANDLE h) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (h != nullptr && candidates[i] == h) marked[i] = 1;
        }
    };
    HANDLE heaps[256];
    const DWORD count = std::min<DWORD>(GetProcessHeaps(256, heaps), 256);
    for (DWORD i = 0; i < count; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry)) {
            if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) == 0) continue;
            if (entry.cbData >= sizeof(RuntimeCondition)) {
                const auto* c = static_cast<const RuntimeCondition*>(entry.lpData);
                if (c->valid == live_condition) {
                    mark(c->queue);
                    mark(c->broadcast);
                }
            }
            if (entry.cbData >= sizeof(RuntimeMutex) && entry.cbData <= 2 * sizeof(RuntimeMutex)) {
                const auto* m = static_cast<const RuntimeMutex*>(entry.lpData);
                if (m->state >= 0 && m->state <= 2 && m->kind >= 0 && m->kind <= 2) mark(m->event);
            }
        }
        HeapUnlock(heaps[i]);
    }
}

}  // namespace
#endif

std::vector<OpenHandle> open_handles() {
    std::vector<OpenHandle> all;
#ifdef _WIN32
    // This process's handles, found one by one: Wine's GetProcessHandleCount
    // gives 0 whatever is open, and the system's whole handle table
    // (NtQuerySystemInformation) is a request on which Wine's server crashes
    // now and then while other processes come and go, leaving every program
    // of the prefix waiting for it for ever. Handle values are multiples of
    // 4, and a process of the tests holds a few hundred at most.
    all.reserve(512);
    for (std::uintptr_t value = 4; value < 0x8000; value += 4) {
        DWORD flags = 0;
        const HANDLE h = reinterpret_cast<HANDLE>(value);
        if (!GetHandleInformation(h, &flags)) continue;
        all.push_back(
            {static_cast<long>(value), object_text(h, ObjectTypeInformation), object_text(h, ObjectNameInformation)});
    }
    std::vector<HANDLE> candidates;
    for (const OpenHandle& h : all) {
        if (h.type == "Event" || h.type == "Semaphore") {
            candidates.push_back(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h.value)));
        }
    }
    std::vector<char> runtime;
    mark_runtime_handles(candidates, runtime);
    std::erase_if(all, [&](const OpenHandle& h) {
        const auto at = std::find(candidates.begin(), candidates.end(),
                                  reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h.value)));
        return at != candidates.end() && runtime[static_cast<std::size_t>(at - candidates.begin())] != 0;
    });
#else
    // Every descriptor but the listing's own.
    DIR* listing = opendir("/proc/self/fd");
    if (listing == nullptr) return all;
    const int own = dirfd(listing);
    while (const dirent* entry = readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        const long fd = std::strtol(entry->d_name, nullptr, 10);
        if (fd == own) continue;
        std::error_code ignored;
        all.push_back({fd, "fd", fs::read_symlink(fs::path("/proc/self/fd") / entry->d_name, ignored).string()});
    }
    closedir(listing);
#endif
    return all;
}

int open_descriptors() {
    const std::vector<OpenHandle> all = open_handles();
    return all.empty() ? -1 : static_cast<int>(all.size());
}

std::vector<OpenHandle> handles_not_in(const std::vector<OpenHandle>& now, const std::vector<OpenHandle>& before) {
    std::vector<OpenHandle> grown;
    for (const OpenHandle& h : now) {
        const bool old = std::any_of(before.begin(), before.end(), [&](const OpenHandle& b) {
            return b.value == h.value && b.type == h.type && b.name == h.name;
        });
        if (!old) grown.push_back(h);
    }
    return grown;
}

std::string describe(const OpenHandle& handle) {
    char number[32];
    std::snprintf(number, sizeof number, "%#lx", handle.value);
    std::string text = number;
    if (!handle.type.empty()) text += " " + handle.type;
    if (!handle.name.empty()) text += " " + handle.name;
    return text;
}

ProcessCounts process_counts() {
    ProcessCounts c;
    c.handles = open_handles();
    c.descriptors = static_cast<long>(c.handles.size());
#ifdef _WIN32
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap != INVALID_HANDLE_VALUE) {
        THREADENTRY32 t{};
        t.dwSize = sizeof t;
        c.threads = 0;
        for (BOOL ok = Thread32First(snap, &t); ok; ok = Thread32Next(snap, &t)) {
            if (t.th32OwnerProcessID == GetCurrentProcessId()) ++c.threads;
        }
        CloseHandle(snap);
    }
    PROCESS_MEMORY_COUNTERS m{};
    if (K32GetProcessMemoryInfo(GetCurrentProcess(), &m, sizeof m))
        c.resident_kb = static_cast<long>(m.WorkingSetSize / 1024);
#else
    if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            if (std::strncmp(line, "Threads:", 8) == 0) c.threads = std::strtol(line + 8, nullptr, 10);
            if (std::strncmp(line, "VmRSS:", 6) == 0) c.resident_kb = std::strtol(line + 6, nullptr, 10);
        }
        std::fclose(f);
    }
#endif
    return c;
}

}  // namespace probelink::testing
