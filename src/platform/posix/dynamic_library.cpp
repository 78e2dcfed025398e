#include "platform/dynamic_library.h"

#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

namespace probelink {
namespace {

void* open_library(const std::string& path, std::string& error) {
    dlerror();  // forget an earlier failure's text
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        error = why != nullptr ? why : "dlopen failed";
    }
    return library;
}

}  // namespace

void* library_load(const std::string& path, std::string& error) { return open_library(path, error); }

void* library_symbol(void* library, const char* name) { return dlsym(library, name); }

void library_unload(void* library) {
    if (library != nullptr) dlclose(library);
}

bool is_full_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

std::string folder_of(const std::string& path) {
    const std::size_t cut = path.rfind('/');
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

void* library_load_safely(const std::string& path, std::string& error) {
    if (path.empty()) {
        error = "no file name";
        return nullptr;
    }
    // A name without a slash goes to the system's library search, which
    // never looks in the current directory; a name with one that does not
    // start at the root would be taken from the current directory.
    if (path.find('/') != std::string::npos) {
        if (!is_full_path(path)) {
            error = "not a full path";
            return nullptr;
        }
        struct stat info {};
        if (stat(path.c_str(), &info) != 0) {
            error = errno == ENOENT ? "not there" : strerror(errno);
            return nullptr;
        }
    }
    return open_library(path, error);
}

std::vector<LibraryPlace> system_library_places(const std::string& file) {
    return {{"the system's library search", file}};
}

}  // namespace probelink
