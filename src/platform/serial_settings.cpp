// The parts of the serial port's set-up that need no system: the changes to a
// device control block, and the wait limit of a write.
#include <algorithm>

#include "platform/serial_port.h"

namespace probelink {
namespace {

// Which flags each flow control clears, then sets: fOutxCtsFlow 0x4,
// fOutxDsrFlow 0x8, fDtrControl 0x30 (ENABLE 0x10, HANDSHAKE 0x20),
// fOutX 0x100, fInX 0x200, fRtsControl 0x3000 (HANDSHAKE 0x2000).
struct FlowFlags {
    std::uint32_t clear;
    std::uint32_t set;
};
constexpr FlowFlags flow_flags[] = {
    {0x030C, 0x0000},  // none
    {0x1308, 0x2004},  // cts_rts
    {0x0318, 0x0024},  // cts_dtr
    {0x1304, 0x2008},  // dsr_rts
    {0x0314, 0x0028},  // dsr_dtr
    {0x000C, 0x0300},  // xon_xoff
};

constexpr std::uint8_t parity_setting[] = {2, 3, 0, 1, 4};  // EVEN, MARK, NO, ODD, SPACE
constexpr std::uint8_t stop_bits_setting[] = {0, 1, 2};     // ONE, ONE5, TWO

constexpr std::chrono::milliseconds write_wait_margin{10000};
constexpr std::uint32_t rate_when_unknown = 300;

}  // namespace

void change_dcb(DcbFields& dcb, std::uint32_t baud, Parity parity, std::uint32_t data_bits, StopBits stop_bits,
                FlowControl flow) {
    dcb.baud_rate = baud;
    const auto p = static_cast<std::uint32_t>(parity);
    if (p < std::size(parity_setting)) dcb.parity = parity_setting[p];
    dcb.byte_size = static_cast<std::uint8_t>(data_bits & 0xFF);
    const auto s = static_cast<std::uint32_t>(stop_bits);
    if (s < std::size(stop_bits_setting)) dcb.stop_bits = stop_bits_setting[s];

    // DTR_CONTROL_ENABLE and no DSR sensitivity, whatever the flow control.
    dcb.flags = (dcb.flags & ~0xFFu) | ((dcb.flags & 0x9F) | 0x10);
    const auto f = static_cast<std::uint32_t>(flow);
    if (f < std::size(flow_flags)) dcb.flags = (dcb.flags & ~flow_flags[f].clear) | flow_flags[f].set;
    if (flow == FlowControl::xon_xoff) {
        dcb.xon_char = 0x11;
        dcb.xoff_char = 0x13;
        dcb.xon_lim = 100;
        dcb.xoff_lim = 100;
    }
}

std::chrono::milliseconds write_wait_limit(std::uint32_t count, std::uint32_t rate) {
    const std::uint64_t bits_per_second = rate != 0 ? rate : rate_when_unknown;
    const std::uint64_t transfer_ms = static_cast<std::uint64_t>(count) * 10 * 1000 / bits_per_second;
    return write_wait_margin + std::chrono::milliseconds(std::min<std::uint64_t>(transfer_ms, 24ull * 3600 * 1000));
}

}  // namespace probelink
