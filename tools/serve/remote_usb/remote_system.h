// What the remote driver library asks of the system beyond sockets.
#pragma once

#include <string>

namespace probelink::serve {

// "HOST, process PID": how this client is named to the server and to those
// who find the probe held.
std::string client_name();
// One more reference to this library, held while its keepalive thread
// runs, so that a front-end that unloads it without Close_USB does not
// unmap the thread's code: given back once the thread has been joined.
void* hold_this_library();
void release_this_library(void* held);

}  // namespace probelink::serve
