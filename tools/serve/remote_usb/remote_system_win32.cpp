/*
 * Names the client by host and process id, pins the DLL with a counted module handle, and records
 * that handle at load.
 */
#include <winsock2.h>
//
#include <windows.h>

#include "platform/module.h"
#include "remote_system.h"

namespace probelink::serve {

std::string client_name() {
    char host[256] = {};
    // Fails unless Winsock has been started in this process; the name then begins with "a host".
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::string(host[0] != '\0' ? host : "a host") + ", process " + std::to_string(::GetCurrentProcessId());
}

void* hold_this_library() {
    HMODULE held = nullptr;
    // With no UNCHANGED_REFCOUNT flag this raises the DLL's reference count, so each success needs
    // one FreeLibrary.
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCSTR>(&hold_this_library),
                              &held)) {
        return nullptr;
    }
    return held;
}

void release_this_library(void* held) {
    if (held != nullptr) ::FreeLibrary(static_cast<HMODULE>(held));
}

}  // namespace probelink::serve

// The module handle, for the settings file beside the library.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) probelink::set_module_handle(instance);
    return TRUE;
}
