// The DLL's notification routine: keeps the module handle, nothing else. It
// opens and closes no link.
#include <windows.h>

#include "platform/module.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD, LPVOID) {
    probelink::set_module_handle(instance);
    return TRUE;
}
