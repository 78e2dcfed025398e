// USB link: the parts of it that every disconnect runs, whatever the link,
// and the search for the probe maker's driver library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/dynamic_library.h"

namespace probelink {

// The four exports of the probe maker's driver: 32-bit arguments and results.
using IsUsbConnectedFn = std::int32_t(PROBELINK_DRIVER_CALL*)(std::int32_t variant);
using WriteUsbFn = std::int32_t(PROBELINK_DRIVER_CALL*)(std::uint8_t* bytes, std::uint32_t count,
                                                        std::uint32_t* written);
using ReadUsbFn = std::int32_t(PROBELINK_DRIVER_CALL*)(std::uint8_t* buffer, std::int32_t size, std::int32_t* count);
using CloseUsbFn = std::int32_t(PROBELINK_DRIVER_CALL*)();

// Unloads the driver library, if one is loaded. A driver that a receive
// thread may still be running is left loaded for good (its code stays
// mapped); it is forgotten here all the same.
void usb_unload();
// Closes the request-ready and request-sent events, if they exist: every
// later send fails at once until the next USB connect makes them again.
void usb_close_events();

// After a USB send that failed: whether its request may still be written
// and answered (it was taken for writing, or waits in the slot), so that its
// reply is owed, as a late one. Asking clears it.
bool usb_request_may_still_go();

// The driver library's file name: "usbbrix_9.dll" on Windows 6 and later,
// "usbbrix.dll" on Windows 5 and earlier, "libusbbrix.so" elsewhere.
std::string usb_driver_file();

inline constexpr char usb_driver_variable[] = "PROBELINK_USB_DRIVER";

// One place where the driver was looked for.
struct UsbDriverLook {
    std::string place;    // what the place is, for messages
    std::string path;     // the path tried there
    std::string failure;  // why it was not loaded there; empty for the one that was
};

struct UsbDriverSearch {
    void* library = nullptr;  // the driver, loaded; the caller owns it
    std::vector<UsbDriverLook> looks;
};

// Looks for the driver and loads the first one found, by full paths only and
// never from the current directory: the path in PROBELINK_USB_DRIVER when it
// is set (alone: a path that is not a full one is refused); otherwise
// `library_folder` (the folder of the probelink library itself, with its
// last separator), then the system's places (Windows: the program's folder,
// then the system folder; POSIX: the system's library search by the bare
// name). Each place tried is in `looks`, in order.
UsbDriverSearch search_usb_driver(const std::string& library_folder);

}  // namespace probelink
