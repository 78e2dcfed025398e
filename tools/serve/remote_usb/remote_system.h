// What the remote driver library asks of the system beyond sockets.
#pragma once

#include <string>

namespace probelink::serve {

// "HOST, process PID": how this client is named to the server and to those
// who find the probe held.
std::string client_name();
// Keeps the library loaded for the rest of the process: its keepalive
// thread may outlive a front-end that unloads it without Close_USB.
void pin_this_library();

}  // namespace probelink::serve
