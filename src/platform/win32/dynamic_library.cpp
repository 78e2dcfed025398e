#include "platform/dynamic_library.h"

#include <windows.h>

#include "platform/win32/module_file.h"

namespace probelink {
namespace {

// Where a library's own dependencies are looked for: its folder, then the
// program's folder and the system folder; never the current directory or
// PATH. Windows before 8 without its loader update refuses these flags.
#ifndef LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#endif
#ifndef LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000
#endif

// The system's text for an error code, on one line, with the code after it.
std::string error_text(DWORD code) {
    char* text = nullptr;
    const DWORD n =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string s = n > 0 && text != nullptr ? std::string(text, n) : std::string("error");
    if (text != nullptr) LocalFree(text);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '.')) s.pop_back();
    // The file the text would name is the one just tried.
    for (std::size_t at = s.find("%1"); at != std::string::npos; at = s.find("%1", at)) s.replace(at, 2, "the file");
    return s + " (error " + std::to_string(code) + ")";
}

HMODULE load_with_own_folder(const std::string& path) {
    HMODULE library =
        LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    // Older systems: the library's folder comes first for its dependencies,
    // the rest of the search stays the system's.
    if (library == nullptr && GetLastError() == ERROR_INVALID_PARAMETER)
        library = LoadLibraryExA(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return library;
}

}  // namespace

void* library_load(const std::string& path, std::string& error) {
    HMODULE library = LoadLibraryA(path.c_str());
    if (library == nullptr) error = error_text(GetLastError());
    return library;
}

void* library_symbol(void* library, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void library_unload(void* library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

bool is_full_path(const std::string& path) {
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    if (path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
        path[1] == ':' && separator(path[2]))
        return true;
    return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

std::string folder_of(const std::string& path) {
    const std::size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

void* library_load_safely(const std::string& path, std::string& error) {
    // A bare or relative name would be looked for in the current directory
    // and along PATH, where anyone may have put a file of that name.
    if (!is_full_path(path)) {
        error = "not a full path";
        return nullptr;
    }
    if (GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
        const DWORD code = GetLastError();
        error = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? "not there" : error_text(code);
        return nullptr;
    }
    HMODULE library = load_with_own_folder(path);
    if (library == nullptr) error = error_text(GetLastError());
    return library;
}

std::vector<LibraryPlace> system_library_places(const std::string& file) {
    std::vector<LibraryPlace> places;
    const std::string program = module_file(nullptr);
    if (!program.empty()) places.push_back({"the program's folder", folder_of(program) + file});
    char system[MAX_PATH];
    const UINT n = GetSystemDirectoryA(system, MAX_PATH);
    if (n > 0 && n < MAX_PATH) places.push_back({"the system folder", std::string(system, n) + "\\" + file});
    return places;
}

}  // namespace probelink
