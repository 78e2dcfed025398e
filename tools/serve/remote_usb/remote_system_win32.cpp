#include <winsock2.h>
//
#include <windows.h>

#include "platform/module.h"
#include "remote_system.h"

namespace probelink::serve {

std::string client_name() {
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return std::string(host[0] != '\0' ? host : "a host") + ", process " + std::to_string(::GetCurrentProcessId());
}

void pin_this_library() {
    HMODULE pinned = nullptr;
    ::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                         reinterpret_cast<LPCSTR>(&pin_this_library), &pinned);
}

}  // namespace probelink::serve

// The module handle, for the settings file beside the library.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) probelink::set_module_handle(instance);
    return TRUE;
}
