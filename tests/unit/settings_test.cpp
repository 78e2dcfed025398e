#include <gtest/gtest.h>

#include "state/link_state.h"
#include "support/library_test.h"

namespace probelink::testing {
namespace {

// The TCP link reads the settings first thing; this host name then fails
// before any lookup (its port does not parse), so no case waits on DNS.
constexpr const char* no_lookup_host = "xxprobe:0";

using Settings = LibraryTest;

// What a TCP connect reads from "kestrova.ini" and what the disconnect after
// it writes back.
TEST_F(Settings, ConnectReadsAndDisconnectWritesBack) {
    struct Case {
        const char* stored;  // null: no file
        std::int32_t read;
        const char* written;
    };
    const Case cases[] = {
        {nullptr, 10, "10"},      {"  42xyz", 42, "42"},     {"abc", 0, "0"},   {"-5", -5, "-5"},
        {"4294967295", -1, "-1"}, {"99999999999", -1, "-1"}, {"\"7\"", 7, "7"},
    };
    for (const Case& c : cases) {
        const std::string ini = file_in_dir("kestrova.ini");
        if (c.stored != nullptr) write_file(ini, std::string("[Debug]\nCommTimeout=") + c.stored + "\n");
        connect_text(no_lookup_host);  // the TCP link reads them first thing
        EXPECT_EQ(link_state().comm_timeout, c.read) << (c.stored ? c.stored : "no file");
        Bytes packet = packet_of({0x01});
        do_command(packet.data(), nullptr);
        EXPECT_NE(file_text(ini).find(std::string("CommTimeout=") + c.written), std::string::npos)
            << (c.stored ? c.stored : "no file") << ": " << file_text(ini);
        std::remove(ini.c_str());
        fresh();
    }
}

TEST_F(Settings, OtherSectionsAndKeysSurvive) {
    const std::string ini = file_in_dir("kestrova.ini");
    write_file(ini, "[Other]\nCommTimeout=77\nName=x\n\n[Debug]\nLevel=3\nCommTimeout=5\nTrace=on\n\n[Last]\nA=1\n");
    connect_text(no_lookup_host);
    EXPECT_EQ(link_state().comm_timeout, 5);
    link_state().comm_timeout = 12;
    Bytes packet = packet_of({0x01});
    do_command(packet.data(), nullptr);
    const std::string text = file_text(ini);
    for (const char* line :
         {"[Other]", "CommTimeout=77", "Name=x", "Level=3", "CommTimeout=12", "Trace=on", "[Last]", "A=1"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << " in " << text;
    }
    EXPECT_EQ(text.find("CommTimeout=5"), std::string::npos) << text;
    EXPECT_LT(text.find("Level=3"), text.find("CommTimeout=12"));
    EXPECT_LT(text.find("CommTimeout=12"), text.find("Trace=on"));
}

// USB does not read the settings; its disconnect writes what the last TCP or
// serial connect read, or the initial 10.
TEST_F(Settings, UsbWritesWhatWasLastRead) {
    const std::string ini = file_in_dir("kestrova.ini");
    connect_text("USB");
    Bytes packet = packet_of({0x01});
    do_command(packet.data(), nullptr);
    EXPECT_NE(file_text(ini).find("CommTimeout=10"), std::string::npos) << file_text(ini);

    write_file(ini, "[Debug]\nCommTimeout=33\n");
    connect_text("COM0,9600");  // a port that no system has
    write_file(ini, "[Debug]\nCommTimeout=44\n");
    connect_text("USB");
    do_command(packet.data(), nullptr);
    EXPECT_NE(file_text(ini).find("CommTimeout=33"), std::string::npos) << file_text(ini);
}

TEST_F(Settings, NoModulePathMeansNoFile) {
    set_module_path_for_tests("");
    connect_text(no_lookup_host);
    EXPECT_EQ(link_state().comm_timeout, 10);
    Bytes packet = packet_of({0x01});
    EXPECT_EQ(do_command(packet.data(), nullptr), 0);
    EXPECT_EQ(file_text(file_in_dir("kestrova.ini")), "<missing>");
}

}  // namespace
}  // namespace probelink::testing
