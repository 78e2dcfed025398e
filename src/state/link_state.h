// The one process-wide record of the current link.
#pragma once

#include <cstdint>

namespace probelink {

enum class LinkKind : std::int32_t { tcp = 0, serial = 1, usb = 2 };

// A socket, a serial port object, or none (0): what the current link's
// operations and the receive thread work on.
using LinkHandle = std::uintptr_t;
inline constexpr LinkHandle no_handle = 0;

// Bytes 4 to 7 of a "get_version" reply, little-endian: major, minor, patch,
// and a fourth byte that is kept but never examined. 0 means no version yet.
struct ProbeVersion {
    std::uint32_t word = 0;

    std::int8_t major() const { return static_cast<std::int8_t>(word & 0xFF); }
    std::int8_t minor() const { return static_cast<std::int8_t>((word >> 8) & 0xFF); }
    std::int8_t patch() const { return static_cast<std::int8_t>((word >> 16) & 0xFF); }
};

struct ReceiveThread;

struct LinkState {
    LinkKind kind = LinkKind::tcp;
    LinkHandle handle = no_handle;
    std::int32_t link_up = 0;
    std::int32_t wait_multiplier = 1;  // 1, 2, 4 or 8: scales every reply wait
    std::int32_t usb_variant = 0;
    ProbeVersion probe_version;
    ReceiveThread* receive_thread_handle = nullptr;
    std::int32_t comm_timeout = 10;  // mirror of the settings file's CommTimeout
    // A connect is in progress: its TCP wait hands the caller's messages on,
    // and a window procedure may call in from inside it.
    bool connecting = false;
};

// Touched only by the thread that calls do_command; the receive thread gets
// what it needs when it is started.
LinkState& link_state();

}  // namespace probelink
