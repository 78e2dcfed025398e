/*
 * Checks that module_file_path puts a file name beside the loaded module, first for module paths
 * forced on it, then for the one the system reports.
 */
#include "diagnostics/module_files.h"

#include <gtest/gtest.h>

#include "platform/module.h"

namespace probelink {
namespace {

TEST(ModuleFilePath, CutsAtTheRightMostSeparator) {
    struct Case {
        const char* module;
        std::string path;
    };
    // The name goes right behind the last slash of either kind. "lib.dll" has none, so nothing is
    // cut and the name is joined to it.
    const Case cases[] = {
        {"C:\\tools\\probe\\lib.dll", "C:\\tools\\probe\\pp.log"},
        {"C:/tools\\probe/lib.dll", "C:/tools\\probe/pp.log"},
        {"C:\\tools/probe\\lib.dll", "C:\\tools/probe\\pp.log"},
        {"/usr/lib/libprobelink.so", "/usr/lib/pp.log"},
        {"lib.dll", "lib.dllpp.log"},
        {"", ""},  // no module path: no file
    };
    for (const Case& c : cases) {
        set_module_path_for_tests(c.module);
        EXPECT_EQ(module_file_path("pp.log"), c.path) << c.module;
    }
    // A module path far longer than any fixed buffer is kept whole.
    const std::string deep = "/" + std::string(600, 'd') + "/lib.so";
    set_module_path_for_tests(deep.c_str());
    EXPECT_EQ(module_file_path("kestrova.ini"), "/" + std::string(600, 'd') + "/kestrova.ini");
    // The forced path outlives the test body, so it is taken away here for tests that run later.
    set_module_path_for_tests(nullptr);
}

TEST(ModuleFilePath, TheSystemKnowsThisModule) {
    set_module_path_for_tests(nullptr);
    const std::string path = module_file_path("x");
    ASSERT_GT(path.size(), 1u);
    EXPECT_EQ(path.back(), 'x');
}

}  // namespace
}  // namespace probelink
