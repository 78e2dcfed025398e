// The library's own module, as the platform names it.
#pragma once

namespace probelink {

// Kept by the DLL's entry routine for every reason it is called with.
void set_module_handle(void* handle);
void* module_handle();

}  // namespace probelink
