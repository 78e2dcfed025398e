/*
 * Checks that ini_get and ini_set find and change one key in INI text held in strings, with no
 * file opened.
 */
#include "platform/ini_text.h"

#include <gtest/gtest.h>

namespace probelink {
namespace {

TEST(IniText, FindsTheFirstMatchWithoutRegardToCase) {
    const std::string text =
        "; settings\r\n[other]\r\nCommTimeout=1\r\n[ debug ]\r\n  commtimeout =  '42' \r\nCommTimeout=2\r\n";
    EXPECT_EQ(ini_get(text, "Debug", "CommTimeout"), "42");
    EXPECT_EQ(ini_get(text, "Other", "CommTimeout"), "1");
    // A missing key or section gives nullopt, while a key with nothing behind its "=" gives an
    // empty string.
    EXPECT_EQ(ini_get(text, "Debug", "Missing"), std::nullopt);
    EXPECT_EQ(ini_get(text, "None", "CommTimeout"), std::nullopt);
    EXPECT_EQ(ini_get("", "Debug", "CommTimeout"), std::nullopt);
    EXPECT_EQ(ini_get("[Debug]\nCommTimeout=", "Debug", "CommTimeout"), "");
}

TEST(IniText, ChangesOneKeyAndKeepsEveryOtherLine) {
    struct Case {
        const char* before;
        const char* after;
    };
    // A changed line is rewritten as Key=value in the caller's spelling and keeps its CRLF. A new
    // key goes ahead of the blank line that ends its section, and a missing section goes at the
    // end.
    const Case cases[] = {
        {"", "[Debug]\nCommTimeout=7\n"},
        {"[Debug]\nCommTimeout=10\n", "[Debug]\nCommTimeout=7\n"},
        {"[Debug]\r\nA=1\r\ncommtimeout = 3\r\nB=2\r\n", "[Debug]\r\nA=1\r\nCommTimeout=7\r\nB=2\r\n"},
        {"[Debug]\nA=1\n\n[Next]\nB=2\n", "[Debug]\nA=1\nCommTimeout=7\n\n[Next]\nB=2\n"},
        {"[Other]\nCommTimeout=1", "[Other]\nCommTimeout=1\n[Debug]\nCommTimeout=7\n"},
        {"[Debug]", "[Debug]\nCommTimeout=7\n"},
        {"; only a comment\n", "; only a comment\n[Debug]\nCommTimeout=7\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(ini_set(c.before, "Debug", "CommTimeout", "7"), c.after) << c.before;
}

}  // namespace
}  // namespace probelink
