// USB link: the parts of it that every disconnect runs, whatever the link.
#pragma once

namespace probelink {

// Unloads the driver library, if one is loaded.
void usb_unload();
// Closes the request-ready and request-sent events, if they exist.
void usb_close_events();

}  // namespace probelink
