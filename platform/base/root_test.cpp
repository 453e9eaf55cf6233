#include "platform/base/root.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_root.h"

namespace {

class RootTest : public testing_support::TempRootTest {
protected:
    void TearDown() override { platform::SetCurrentWindowsFolder("C:\\"); }
};

TEST_F(RootTest, RootFollowsEnvironment) { EXPECT_EQ(platform::RootFolder(), root()); }

TEST_F(RootTest, MapsWindowsPathsIntoTheRoot) {
    struct Case {
        const char* windows;
        const char* mapped;  // relative to the root
    } cases[] = {
        {"C:\\Program Files\\VARNOX\\a.txt", "c/Program Files/VARNOX/a.txt"},
        {"c:/Windows/System32", "c/Windows/System32"},
        {"D:\\data\\.\\x", "d/data/x"},
        {"C:\\a\\..\\b", "c/b"},
        {"C:\\..\\..\\..\\etc\\passwd", "c/etc/passwd"},  // ".." stops at the drive folder
        {"C:", "c"},
        {"\\Windows\\x.lan", "c/Windows/x.lan"},  // drive of the current folder
    };
    for (const auto& c : cases) {
        auto mapped = platform::MapWindowsPath(c.windows);
        ASSERT_TRUE(mapped) << c.windows;
        EXPECT_EQ(*mapped, root() / c.mapped) << c.windows;
    }
}

TEST_F(RootTest, DeviceAndUncPathsAreNotFiles) {
    EXPECT_FALSE(platform::MapWindowsPath("\\\\.\\pipe\\x"));
    EXPECT_FALSE(platform::MapWindowsPath("\\\\server\\share\\x"));
}

TEST_F(RootTest, ExistingComponentsMatchWithoutCase) {
    std::filesystem::create_directories(root() / "c/Program Files/VARNOX");
    std::ofstream(root() / "c/Program Files/VARNOX/KVSU_DE.lan") << "x";
    auto mapped = platform::MapWindowsPath("C:\\PROGRAM FILES\\varnox\\kvsu_de.LAN");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, root() / "c/Program Files/VARNOX/KVSU_DE.lan");
    // A missing tail keeps the spelling it was given.
    EXPECT_EQ(*platform::MapWindowsPath("C:\\program files\\New\\File.txt"),
              root() / "c/Program Files/New/File.txt");
}

TEST_F(RootTest, RelativePathsStartAtTheCurrentFolder) {
    ASSERT_TRUE(platform::SetCurrentWindowsFolder("C:\\Work\\Sub"));
    EXPECT_EQ(platform::GetCurrentWindowsFolder(), "C:\\Work\\Sub");
    EXPECT_EQ(*platform::MapWindowsPath("a.txt"), root() / "c/Work/Sub/a.txt");
    EXPECT_EQ(*platform::MapWindowsPath("..\\..\\..\\b.txt"), root() / "c/b.txt");
    ASSERT_TRUE(platform::SetCurrentWindowsFolder("..\\Other"));
    EXPECT_EQ(platform::GetCurrentWindowsFolder(), "C:\\Work\\Other");
}

TEST_F(RootTest, LinuxPathsInsideTheRootTurnBackIntoWindowsPaths) {
    EXPECT_EQ(platform::ToWindowsPath(root() / "c/Windows/System32"), "C:\\Windows\\System32");
    EXPECT_EQ(platform::ToWindowsPath(root() / "d"), "D:\\");
    EXPECT_FALSE(platform::ToWindowsPath("/etc/passwd"));
    EXPECT_FALSE(platform::ToWindowsPath(root() / "registry.db"));
}

}  // namespace
