// The built library, copied into a deep directory and loaded from there as a
// front-end loads it: its settings file and its log land beside it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "probelink/probelink.h"
#include "support/library_test.h"
#include "support/loaded_library.h"

namespace {

namespace fs = std::filesystem;

TEST(ModuleFiles, LandBesideAModuleInADeepDirectory) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    fs::path dir = fs::temp_directory_path() / ("probelink-deep-" + std::to_string(stamp));
    const fs::path top = dir;
    for (int i = 0; i < 6; ++i) dir /= "a-directory-of-the-module-" + std::to_string(i);
    fs::create_directories(dir);
    ASSERT_GT(dir.string().size(), 180u);  // far past the 128 characters of a fixed path buffer

    {
        probelink::testing::LoadedLibrary lib(dir.string());
        ASSERT_TRUE(lib.loaded());
        unsigned char packet[16] = {0x55, 0xF1, 0x01};
        unsigned char reply[16] = {};
        ASSERT_EQ(lib.call(packet, reply), 0);
        EXPECT_EQ(reply[3], 0x00) << "the log opened";

        // No link: the send fails and the exchange is logged all the same.
        unsigned char version[16] = {0x55, 0x01, 0x00};
        EXPECT_EQ(lib.call(version, reply), PROBELINK_NO_REPLY);
        unsigned char close[16] = {0x55, 0xF1, 0x03};
        ASSERT_EQ(lib.call(close, reply), 0);
        EXPECT_EQ(lib.disconnect(), 0);
    }
#ifdef _WIN32
    const std::string eol = "\r\n";
#else
    const std::string eol = "\n";
#endif
    EXPECT_EQ(probelink::testing::file_text((dir / "pp.log").string()),
              "get_version" + eol + "55 01 00 " + eol + "55 01 00 1B 00 00 00 00 " + eol);
    EXPECT_NE(probelink::testing::file_text((dir / "kestrova.ini").string()).find("CommTimeout=10"), std::string::npos);
    std::error_code ignored;
    fs::remove_all(top, ignored);
}

}  // namespace
