/*
 * Checks how a connect text is turned into a link kind with its host, port, baud and USB variant,
 * and how the number parser treats odd input. Both tests run a table of texts through one function
 * that keeps no state the tests depend on, so a new case is a new row. The baud cases rest on the
 * parser's rules for base 0, which the second table pins down.
 */
#include "entry/connect_text.h"

#include <gtest/gtest.h>

#include <string>

#include "common/number_text.h"

namespace probelink {
namespace {

TEST(ConnectText, ChoosesTheLinkAndItsFields) {
    struct Case {
        const char* text;
        LinkKind kind;
        std::string host;
        std::string port;
        std::uint32_t baud;
        bool variant;
    };
    // "COM" picks serial: four characters are the port, the fifth is any separator, and the number
    // starts at the sixth. Base 0 applies, so 0300 is 3 * 64 = 192. "USB" picks USB, and the
    // variant needs "=QIRA" right behind it. Anything else is TCP, with the first two characters
    // dropped: "usb" leaves the host "b".
    const Case cases[] = {
        {"COM3,9600", LinkKind::serial, "", "COM3", 9600, false},
        {"COM3 0300", LinkKind::serial, "", "COM3", 192, false},  // octal
        {"COM3;0x1C200", LinkKind::serial, "", "COM3", 115200, false},
        {"COM3,12abc", LinkKind::serial, "", "COM3", 12, false},
        {"COM3,  42", LinkKind::serial, "", "COM3", 42, false},
        {"COM3,", LinkKind::serial, "", "COM3", 0, false},  // five characters: no baud text
        {"COM3", LinkKind::serial, "", "COM3", 0, false},
        {"COM", LinkKind::serial, "", "COM", 0, false},
        {"COMA,9600", LinkKind::serial, "", "COMA", 9600, false},
        {"COM1,99999999999", LinkKind::serial, "", "COM1", 0xFFFFFFFFu, false},
        {"USB", LinkKind::usb, "", "", 0, false},
        {"USB=QIRA", LinkKind::usb, "", "", 0, true},
        {"USB=QIRAxyz", LinkKind::usb, "", "", 0, true},
        {"USB =QIRA", LinkKind::usb, "", "", 0, false},
        {"USB=QIR", LinkKind::usb, "", "", 0, false},
        {"usb", LinkKind::tcp, "b", "", 0, false},
        {"xx192.0.2.7", LinkKind::tcp, "192.0.2.7", "", 0, false},
        {"ab", LinkKind::tcp, "", "", 0, false},
        {"x", LinkKind::tcp, "", "", 0, false},
        {"", LinkKind::tcp, "", "", 0, false},
        {"CO", LinkKind::tcp, "", "", 0, false},
    };
    for (const Case& c : cases) {
        const ConnectTarget t = parse_connect_text(c.text);
        EXPECT_EQ(t.kind, c.kind) << c.text;
        EXPECT_EQ(t.host, c.host) << c.text;
        EXPECT_EQ(t.port_name, c.port) << c.text;
        EXPECT_EQ(t.baud, c.baud) << c.text;
        EXPECT_EQ(t.usb_variant, c.variant) << c.text;
    }
}

// strtoul on a platform whose unsigned long has 32 bits, in every build.
TEST(ParseUlong32, FollowsStrtoulWith32Bits) {
    struct Case {
        const char* text;
        int base;
        std::uint32_t value;
    };
    // Overflow is settled before the sign: -4294967296 gives 0xFFFFFFFF, not 0, while -5 wraps to
    // 0xFFFFFFFB. A sign must touch its digits, so "- 5" is 0. With base 0 a leading 0 means
    // octal, and "08" stops at the 8 with a value of 0.
    const Case cases[] = {
        {"  42xyz", 10, 42},
        {"abc", 10, 0},
        {"-5", 10, 0xFFFFFFFBu},
        {"+7", 10, 7},
        {"4294967295", 10, 0xFFFFFFFFu},
        {"4294967296", 10, 0xFFFFFFFFu},
        {"-4294967296", 10, 0xFFFFFFFFu},
        {"\t\n 10", 10, 10},
        {"", 10, 0},
        {"- 5", 10, 0},
        {"0x1f", 0, 31},
        {"0X1F", 0, 31},
        {"0x", 0, 0},
        {"0xg", 0, 0},
        {"017", 0, 15},
        {"08", 0, 0},
        {"-0x10", 0, 0xFFFFFFF0u},
        {"0x1f", 10, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_ulong32(c.text, c.base), c.value) << c.text << " base " << c.base;
}

}  // namespace
}  // namespace probelink
