// Ends the sending side of a socket only (an orderly FIN), keeping its
// receiving side open: the proxy passes on one side's close while the other
// side may still send.
#pragma once

#include "platform/socket.h"

namespace probelink::capture {

void socket_shutdown_send(SocketHandle s);

}  // namespace probelink::capture
