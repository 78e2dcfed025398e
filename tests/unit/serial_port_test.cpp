// The serial port's set-up without a device: the port number of a connect
// text, the changes to a device control block, and the termios mapping.
#include "platform/serial_port.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "entry/connect_text.h"

#ifdef _WIN32
#include <windows.h>

#include <cstring>
#else
#include "platform/posix/serial_termios.h"
#endif

namespace probelink {
namespace {

// Each text goes through parse_connect_text, and the kind, port number, port name and baud are all
// compared. A single character after COM counts by its distance from '0', whether or not it is a
// digit, so 'A' gives 65 - 48 = 17. Two or more digits are read as one decimal number.
TEST(SerialConnectText, OneCharacterOrARunOfDigits) {
    struct Case {
        const char* text;
        std::int32_t port;
        std::string name;
        std::uint32_t baud;
    };
    // The rows fix the edges: with nothing after COM the terminating zero is the character, giving
    // -48; the byte 0xC3 counts as unsigned, 195 - 48 = 147; an overlong run stops at INT32_MAX
    // while the name keeps all its digits. The baud takes C prefixes, so 0300 is 3 * 64 = 192 and
    // 0x10 is 16, and a missing baud is 0.
    const Case cases[] = {
        {"COM3,9600", 3, "COM3", 9600},
        {"COM3 0300", 3, "COM3", 192},  // octal
        {"COM3", 3, "COM3", 0},
        {"COM3,", 3, "COM3", 0},
        {"COMA", 17, "COMA", 0},
        {"COM!,9600", '!' - '0', "COM!", 9600},
        {"COM\xC3,9600", 0xC3 - '0', "COM\xC3", 9600},
        {"COM", -'0', "COM", 0},
        {"COM12,9600", 12, "COM12", 9600},
        {"COM12 0x10", 12, "COM12", 16},
        {"COM123", 123, "COM123", 0},
        {"COM12", 12, "COM12", 0},
        {"COM12,", 12, "COM12", 0},
        {"COM05;115200", 5, "COM05", 115200},
        {"COM10300", 10300, "COM10300", 0},  // the run takes every digit
        {"COM99999999999,5", INT32_MAX, "COM99999999999", 5},
    };
    for (const Case& c : cases) {
        const ConnectTarget t = parse_connect_text(c.text);
        EXPECT_EQ(t.kind, LinkKind::serial) << c.text;
        EXPECT_EQ(t.port_number, c.port) << c.text;
        EXPECT_EQ(t.port_name, c.name) << c.text;
        EXPECT_EQ(t.baud, c.baud) << c.text;
    }
}

// The DCB's bit fields, read by their positions in the flags word.
struct DcbFlags {
    // The order matters, because decode fills the struct by position. dtr and rts are two bits
    // wide and hold 0 to 3; the rest here are single bits.
    int cts, dsr, dtr, dsr_sensitivity, out_x, in_x, rts;
    std::uint32_t others;  // fBinary, fParity, fTXContinueOnXoff, fErrorChar, fNull, fAbortOnError
};
// The mask 0x4C83 picks bits 0, 1, 7, 10, 11 and 14, exactly those below bit 15 that no other
// field takes. For 0x2A5A this gives dsr 1, dtr 1, dsr_sensitivity 1, in_x 1, rts 2 and others
// 0x802, with cts and out_x 0.
DcbFlags decode(std::uint32_t w) {
    return {int(w >> 2 & 1), int(w >> 3 & 1), int(w >> 4 & 3),  int(w >> 6 & 1),
            int(w >> 8 & 1), int(w >> 9 & 1), int(w >> 12 & 3), w & 0x4C83};
}

// Runs the full product of 3 flag words, 8 flow controls, 7 parities and 5 stop bit values, 840
// cases, so a setting that disturbs another one's field shows up.
TEST(SerialDcb, EveryParityStopBitsAndFlowControl) {
    constexpr int same = -1;  // the device's value stays
    // Neither 7 nor 9 appears as a setting in the tables below, so a value left alone cannot be
    // mistaken for one that was written.
    const std::uint8_t base_parity = 7, base_stop_bits = 9;
    struct ParityCase {
        std::int32_t value;
        int setting;
    };
    // The parity numbers are not the DCB's own: 0 becomes 2 (even), 1 becomes 3 (mark), 2 becomes
    // 0 (none) and 3 becomes 1 (odd). Only 4 (space) is the same in both.
    const ParityCase parities[] = {{0, 2}, {1, 3}, {2, 0}, {3, 1}, {4, 4}, {5, same}, {-1, same}};
    struct StopCase {
        std::int32_t value;
        int setting;
    };
    const StopCase stops[] = {{0, 0}, {1, 1}, {2, 2}, {3, same}, {-1, same}};
    struct FlowCase {
        std::int32_t value;
        int cts, dsr, dtr, rts, x;  // x: fOutX and fInX
    };
    // Values 1 and 2 watch CTS, 3 and 4 watch DSR; 1 and 3 pair that with an RTS handshake, 2 and
    // 4 with a DTR handshake. The unknown values 6 and -1 still set dtr to 1, which is why that
    // column never holds same.
    const FlowCase flows[] = {
        {0, 0, 0, 1, same, 0}, {1, 1, 0, 1, 2, 0},    {2, 1, 0, 2, same, 0},          {3, 0, 1, 1, 2, 0},
        {4, 0, 1, 2, same, 0}, {5, 0, 0, 1, same, 1}, {6, same, same, 1, same, same}, {-1, same, same, 1, same, same},
    };

    // All fifteen low bits set shows what gets cleared, none set shows what gets set, and the
    // mixed word has fOutX and fInX different, so swapping the two would be noticed.
    for (const std::uint32_t base_flags : {0x7FFFu, 0x0000u, 0x2A5Au}) {
        const DcbFlags before = decode(base_flags);
        for (const FlowCase& f : flows) {
            for (const ParityCase& p : parities) {
                for (const StopCase& s : stops) {
                    DcbFields dcb;
                    dcb.baud_rate = 1200;
                    dcb.flags = base_flags;
                    dcb.byte_size = 7;
                    dcb.parity = base_parity;
                    dcb.stop_bits = base_stop_bits;
                    dcb.xon_char = 'a';
                    dcb.xoff_char = 'b';
                    dcb.xon_lim = 7;
                    dcb.xoff_lim = 8;
                    // The data bits are passed as 0x108, which does not fit the byte field: its
                    // low 8 bits are 8, and that also differs from the 7 set above.
                    change_dcb(dcb, 250000, static_cast<Parity>(p.value), 0x108, static_cast<StopBits>(s.value),
                               static_cast<FlowControl>(f.value));
                    const std::string at = "flags " + std::to_string(base_flags) + " flow " + std::to_string(f.value) +
                                           " parity " + std::to_string(p.value) + " stop " + std::to_string(s.value);
                    EXPECT_EQ(dcb.baud_rate, 250000u) << at;
                    EXPECT_EQ(dcb.byte_size, 8) << at << ": the low 8 bits";
                    EXPECT_EQ(dcb.parity, p.setting == same ? base_parity : p.setting) << at;
                    EXPECT_EQ(dcb.stop_bits, s.setting == same ? base_stop_bits : s.setting) << at;
                    const DcbFlags after = decode(dcb.flags);
                    EXPECT_EQ(after.cts, f.cts == same ? before.cts : f.cts) << at;
                    EXPECT_EQ(after.dsr, f.dsr == same ? before.dsr : f.dsr) << at;
                    EXPECT_EQ(after.dtr, f.dtr) << at;
                    EXPECT_EQ(after.dsr_sensitivity, 0) << at;
                    EXPECT_EQ(after.rts, f.rts == same ? before.rts : f.rts) << at;
                    EXPECT_EQ(after.out_x, f.x == same ? before.out_x : f.x) << at;
                    EXPECT_EQ(after.in_x, f.x == same ? before.in_x : f.x) << at;
                    EXPECT_EQ(after.others, before.others) << at << ": fParity and the rest stay";
                    // Bits 15 and up are outside what decode reads. They are zero in all three
                    // base words and have to remain so.
                    EXPECT_EQ(dcb.flags >> 15, base_flags >> 15) << at;
                    // Only flow control 5 writes the XON and XOFF characters and their limits; for
                    // the others the odd starting values must come through.
                    const bool xon = f.value == 5;
                    EXPECT_EQ(dcb.xon_char, xon ? 0x11 : 'a') << at;
                    EXPECT_EQ(dcb.xoff_char, xon ? 0x13 : 'b') << at;
                    EXPECT_EQ(dcb.xon_lim, xon ? 100 : 7) << at;
                    EXPECT_EQ(dcb.xoff_lim, xon ? 100 : 8) << at;
                }
            }
        }
    }
}

#ifdef _WIN32
// The flags word that the port copies out of the system's DCB is laid out as
// the decoding above reads it.
TEST(SerialDcb, TheSystemsBitFieldsSitWhereTheWordSaysTheyDo) {
    DCB dcb{};
    dcb.fOutxCtsFlow = 1;
    dcb.fDtrControl = DTR_CONTROL_HANDSHAKE;
    dcb.fInX = 1;
    dcb.fRtsControl = RTS_CONTROL_TOGGLE;
    dcb.fAbortOnError = 1;
    std::uint32_t word = 0;
    // Two DWORDs, DCBlength and BaudRate, come before the bit fields, so the word starts at byte
    // 8. It is copied because a bit field has no address to take.
    std::memcpy(&word, reinterpret_cast<const char*>(&dcb) + 2 * sizeof(DWORD), sizeof word);
    // One term per field set above: CTS at bit 2, DTR handshake 2 << 4 = 0x20, fInX at bit 9, RTS
    // toggle 3 << 12 = 0x3000, and fAbortOnError at bit 14.
    EXPECT_EQ(word, 0x4u | 0x20u | 0x200u | 0x3000u | 0x4000u);
}
#else
TEST(SerialTermios, EveryParityStopBitsFlowControlAndRate) {
    constexpr int same = -1;
    struct ParityCase {
        std::int32_t value;
        int parenb, parodd, cmspar;
    };
    // Mark and space parity are the odd and even settings with CMSPAR added. No parity clears all
    // three flags, and an unknown value leaves all three as they were.
    const ParityCase parities[] = {{0, 1, 0, 0}, {1, 1, 1, 1},          {2, 0, 0, 0},          {3, 1, 1, 0},
                                   {4, 1, 0, 1}, {5, same, same, same}, {-1, same, same, same}};
    struct StopCase {
        std::int32_t value;
        int cstopb;
    };
    // termios has a single flag for more than one stop bit, so 1 and 2, which stay distinct in a
    // DCB, both end as CSTOPB.
    const StopCase stops[] = {{0, 0}, {1, 1}, {2, 1}, {3, same}};
    struct FlowCase {
        std::int32_t value;
        int crtscts, ixon;  // ixon: IXON and IXOFF set (1) or both clear (0); IXANY is always cleared with them
    };
    // The DSR kinds 3 and 4 have no flag here and end with both hardware and software flow control
    // off.
    const FlowCase flows[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 1}, {6, same, same}};
    // Reduces a flag to 0 or 1 whatever its position, so it can be compared with the table
    // columns.
    auto bit = [](tcflag_t word, tcflag_t mask) { return (word & mask) != 0 ? 1 : 0; };

    for (const bool all_set : {true, false}) {
        termios base{};
        const tcflag_t line = PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;
        // CS7 and CREAD are in both bases: the size must change to CS6, while CREAD must survive.
        base.c_cflag = (all_set ? line : 0) | CS7 | CREAD;
        base.c_iflag = all_set ? (IXON | IXOFF | IXANY) : 0;
        cfsetispeed(&base, B1200);
        cfsetospeed(&base, B1200);
        for (const FlowCase& f : flows) {
            for (const ParityCase& p : parities) {
                for (const StopCase& s : stops) {
                    termios t = base;
                    // Starts as true so that the check below proves change_termios clears it for a
                    // standard rate.
                    bool other = true;
                    ASSERT_TRUE(change_termios(t, 9600, static_cast<Parity>(p.value), 0x106,
                                               static_cast<StopBits>(s.value), static_cast<FlowControl>(f.value),
                                               other));
                    const std::string at = std::string(all_set ? "set" : "clear") + " flow " + std::to_string(f.value) +
                                           " parity " + std::to_string(p.value) + " stop " + std::to_string(s.value);
                    EXPECT_FALSE(other) << at;
                    EXPECT_EQ(cfgetospeed(&t), B9600) << at;
                    EXPECT_EQ(cfgetispeed(&t), B9600) << at;
                    EXPECT_EQ(t.c_cflag & CSIZE, CS6) << at << ": the low 8 bits";
                    EXPECT_EQ(bit(t.c_cflag, PARENB), p.parenb == same ? bit(base.c_cflag, PARENB) : p.parenb) << at;
                    EXPECT_EQ(bit(t.c_cflag, PARODD), p.parodd == same ? bit(base.c_cflag, PARODD) : p.parodd) << at;
                    EXPECT_EQ(bit(t.c_cflag, CMSPAR), p.cmspar == same ? bit(base.c_cflag, CMSPAR) : p.cmspar) << at;
                    EXPECT_EQ(bit(t.c_cflag, CSTOPB), s.cstopb == same ? bit(base.c_cflag, CSTOPB) : s.cstopb) << at;
                    EXPECT_EQ(bit(t.c_cflag, CRTSCTS), f.crtscts == same ? bit(base.c_cflag, CRTSCTS) : f.crtscts)
                        << at;
                    // One expected value serves IXON and IXOFF, since the base sets or clears them
                    // together.
                    const int ixon = f.ixon == same ? bit(base.c_iflag, IXON) : f.ixon;
                    EXPECT_EQ(bit(t.c_iflag, IXON), ixon) << at;
                    EXPECT_EQ(bit(t.c_iflag, IXOFF), ixon) << at;
                    EXPECT_EQ(bit(t.c_iflag, IXANY), f.ixon == same ? bit(base.c_iflag, IXANY) : 0) << at;
                    if (f.value == 5) {
                        EXPECT_EQ(t.c_cc[VSTART], 0x11) << at;
                        EXPECT_EQ(t.c_cc[VSTOP], 0x13) << at;
                    }
                    EXPECT_NE(t.c_cflag & CREAD, 0u) << at;
                }
            }
        }
    }

    // Rates: standard ones by their code, others afterwards by termios2;
    // what termios cannot have leaves everything alone.
    termios t{};
    // Starts as false this time, because 250000 has no standard code and the call must set it to
    // true.
    bool other = false;
    ASSERT_TRUE(change_termios(t, 250000, Parity::none, 8, StopBits::one, FlowControl::none, other));
    EXPECT_TRUE(other);
    EXPECT_EQ(standard_rate(115200), static_cast<speed_t>(B115200));
    // B0 stands for "no such code"; as a termios speed it means hang up, so it is never a usable
    // rate.
    EXPECT_EQ(standard_rate(250000), static_cast<speed_t>(B0));
    // Refused are a zero rate and sizes outside the 5 to 8 bits termios offers. 0x100 is refused
    // too, as its low 8 bits are 0.
    for (const auto& [baud, bits] : {std::pair{0u, 8u}, {9600u, 4u}, {9600u, 9u}, {9600u, 0x100u}}) {
        termios before{};
        before.c_cflag = CS7 | PARENB;
        cfsetospeed(&before, B1200);
        termios after = before;
        EXPECT_FALSE(change_termios(after, baud, Parity::none, bits, StopBits::one, FlowControl::none, other))
            << baud << " " << bits;
        EXPECT_EQ(after.c_cflag, before.c_cflag) << baud << " " << bits;
        EXPECT_EQ(cfgetospeed(&after), B1200) << baud << " " << bits;
    }

    // Raw mode keeps the line settings.
    termios raw{};
    // These are settings that cfmakeraw would overwrite with CS8, no parity and no IXON, so they
    // tell whether make_raw preserves them.
    raw.c_cflag = CS7 | PARENB | CSTOPB;
    raw.c_iflag = ICRNL | IXON | INPCK;
    raw.c_lflag = ICANON | ECHO | ISIG;
    raw.c_oflag = OPOST;
    make_raw(raw);
    EXPECT_EQ(raw.c_cflag & (CSIZE | PARENB | CSTOPB), CS7 | PARENB | CSTOPB);
    // Compared as a whole word: ICRNL and INPCK must go, and nothing but IXON may remain.
    EXPECT_EQ(raw.c_iflag, static_cast<tcflag_t>(IXON));
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(raw.c_oflag & OPOST, 0u);
    EXPECT_NE(raw.c_cflag & CLOCAL, 0u);
}
#endif

}  // namespace
}  // namespace probelink
