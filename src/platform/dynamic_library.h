// Dynamic libraries: load one, look up a symbol, unload; and the safe way to
// load a driver library, which never takes a file from the current directory.
#pragma once

#include <string>
#include <vector>

// The calling convention of a driver library's exports: on 32-bit Windows the
// standard one (the called function removes its arguments), elsewhere C's.
#ifdef _WIN32
#define PROBELINK_DRIVER_CALL __stdcall
#else
#define PROBELINK_DRIVER_CALL
#endif

// An export of a driver library of our own (the recording and the remote
// USB drivers): on Windows under its plain name through the library's .def
// file, elsewhere visible where everything else is hidden.
#ifdef _WIN32
#define PROBELINK_DRIVER_EXPORT extern "C"
#else
#define PROBELINK_DRIVER_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace probelink {

// Loads the library at `path` as the caller gives it (a program's own
// option, say). The loaded library, or null; `error` says why not, in the
// loader's own words.
void* library_load(const std::string& path, std::string& error);
void* library_symbol(void* library, const char* name);
void library_unload(void* library);

// True when `path` names its file from the root of a file system (on
// Windows from a drive or a share), not from the current directory.
bool is_full_path(const std::string& path);

// The folder part of `path`, with its last separator ("/a/b/" of "/a/b/c");
// empty when it has none.
std::string folder_of(const std::string& path);

// Loads a driver library from exactly one place, never from the current
// directory: `path` is a full path, or on POSIX a bare file name (no slash)
// that the system's own library search finds (LD_LIBRARY_PATH, the cache,
// the system folders). Windows also keeps the driver's own dependencies off
// the current directory, as far as the system allows. Null, with `error`:
// "not there", "not a full path", or the loader's own text.
void* library_load_safely(const std::string& path, std::string& error);

// A place where a driver library may be looked for: what it is, for
// messages, and the path that library_load_safely is given there.
struct LibraryPlace {
    std::string what;
    std::string path;
};

// The system's places for the library `file`, after the caller's own folder,
// in the order they are tried: on Windows the front-end program's folder,
// then the system folder; on POSIX the system's library search.
std::vector<LibraryPlace> system_library_places(const std::string& file);

}  // namespace probelink
