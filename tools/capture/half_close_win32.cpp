/*
 * Passes the half-close to Winsock's `shutdown`; a failure goes unreported.
 */
#include <winsock2.h>

#include "half_close.h"

namespace probelink::capture {

void socket_shutdown_send(SocketHandle s) { ::shutdown(static_cast<SOCKET>(s), SD_SEND); }

}  // namespace probelink::capture
