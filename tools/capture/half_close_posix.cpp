/*
 * Passes the half-close to POSIX `shutdown`; a failure goes unreported.
 */
#include <sys/socket.h>

#include "half_close.h"

namespace probelink::capture {

void socket_shutdown_send(SocketHandle s) { ::shutdown(static_cast<int>(s), SHUT_WR); }

}  // namespace probelink::capture
