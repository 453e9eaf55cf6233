/*
 * Checks the mapping between Windows paths and the files of a temporary root, in both directions.
 * Tables pair a Windows path with the path expected below the root, or with nullptr where the
 * mapping must be refused. Some tests first make folders, links or files, because components that
 * exist are matched on disk without regard to case, while the rest of a path is worked out from
 * its text. Relative paths also depend on the current Windows folder, which outlives a test and is
 * therefore put back after each.
 */
#include "platform/base/root.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_root.h"

namespace {

class RootTest : public testing_support::TempRootTest {
protected:
    // The current folder is state of the process. Left at C:\Work\Other, it would change what a
    // relative path means in the next test.
    void TearDown() override { platform::SetCurrentWindowsFolder("C:\\"); }
};

// The other tests build their expected paths on root(), so they rest on this equality.
TEST_F(RootTest, RootFollowsEnvironment) { EXPECT_EQ(platform::RootFolder(), root()); }

// Either slash separates components, and the drive letter becomes a lower-case folder name:
// "D:\data\.\x" gives d/data/x. "." and ".." are worked out from the text, so the folder "a" in
// "C:\a\..\b" need not exist.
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
        // Asserted before the dereference below, since a refused path comes back as an empty
        // optional.
        ASSERT_TRUE(mapped) << c.windows;
        EXPECT_EQ(*mapped, root() / c.mapped) << c.windows;
    }
}

// An empty result, and not some path below the drive folder, tells the caller that no file stands
// behind such a name.
TEST_F(RootTest, DeviceAndUncPathsAreNotFiles) {
    EXPECT_FALSE(platform::MapWindowsPath("\\\\.\\pipe\\x"));
    EXPECT_FALSE(platform::MapWindowsPath("\\\\server\\share\\x"));
}

TEST_F(RootTest, ExistingComponentsMatchWithoutCase) {
    std::filesystem::create_directories(root() / "c/Program Files/VARNOX");
    std::ofstream(root() / "c/Program Files/VARNOX/KVSU_DE.lan") << "x";
    // Each component differs in case from the one on disk, and the result must carry the spelling
    // on disk, as Linux file names are case-sensitive.
    auto mapped = platform::MapWindowsPath("C:\\PROGRAM FILES\\varnox\\kvsu_de.LAN");
    ASSERT_TRUE(mapped);
    EXPECT_EQ(*mapped, root() / "c/Program Files/VARNOX/KVSU_DE.lan");
    // A missing tail keeps the spelling it was given.
    EXPECT_EQ(*platform::MapWindowsPath("C:\\program files\\New\\File.txt"),
              root() / "c/Program Files/New/File.txt");
}

// A symbolic link inside the root may lead elsewhere inside it, never out of it: not to a folder
// outside, not to a file outside, not through "..", not dangling to a place outside.
TEST_F(RootTest, SymbolicLinksNeverLeadOutOfTheRoot) {
    namespace fs = std::filesystem;
    // Stands beside the root and begins with the root's own name, so a bare comparison of text
    // prefixes would wrongly take it for a folder inside.
    const fs::path outside = root().parent_path() / (root().filename().string() + "-outside");
    fs::create_directories(outside);
    std::ofstream(outside / "secret") << "x";
    fs::create_directories(root() / "c/inner");
    fs::create_directory_symlink(outside, root() / "c/out");
    // Its target contains ".." but ends inside the root, so it is allowed; the mapped path keeps
    // the name "alias" and not the folder it leads to.
    fs::create_directory_symlink("../c/inner", root() / "c/alias");
    fs::create_symlink(outside / "secret", root() / "c/file");
    // The target does not exist yet. Were this mapped, creating the file would make it outside the
    // root.
    fs::create_symlink(outside / "new", root() / "c/dangling");
    // Counted from c/inner, the first ".." is c, the second the root and the third the root's
    // parent, so this link leaves the root.
    fs::create_directory_symlink("../../..", root() / "c/inner/up");
    // A link to a link: the first target lies inside the root, and only following on shows that
    // the way leads out.
    fs::create_directory_symlink("up", root() / "c/inner/up2");
    // Points at itself, so it never resolves to a place that could be checked.
    fs::create_symlink("loop", root() / "c/loop");
    struct Case {
        const char* windows;
        const char* mapped;  // nullptr: refused
    } cases[] = {
        {"C:\\out\\secret", nullptr},
        {"C:\\OUT\\new.txt", nullptr},
        {"C:\\file", nullptr},
        {"C:\\dangling", nullptr},
        {"C:\\inner\\up\\x", nullptr},
        {"C:\\inner\\up2\\x", nullptr},
        {"C:\\loop\\x", nullptr},
        {"C:\\alias\\x.txt", "c/alias/x.txt"},
        {"C:\\inner\\x.txt", "c/inner/x.txt"},
    };
    for (const auto& c : cases) {
        auto mapped = platform::MapWindowsPath(c.windows);
        if (c.mapped == nullptr) {
            EXPECT_FALSE(mapped) << c.windows << " -> " << mapped.value_or("");
        } else {
            ASSERT_TRUE(mapped) << c.windows;
            EXPECT_EQ(*mapped, root() / c.mapped) << c.windows;
        }
    }
    // Not below the root, so the test removes it itself.
    fs::remove_all(outside);
}

// A large folder's names are listed once and kept current: entries made, renamed or removed
// afterwards, by any process, are matched as they are now.
TEST_F(RootTest, NamesOfALargeFolderStayCurrent) {
    namespace fs = std::filesystem;
    const fs::path folder = root() / "c/many";
    fs::create_directories(folder);
    for (int i = 0; i < 300; ++i) std::ofstream(folder / ("File" + std::to_string(i) + ".txt")) << i;
    // These two lookups come before the changes, so names remembered from them would be out of
    // date afterwards.
    EXPECT_EQ(*platform::MapWindowsPath("C:\\many\\FILE7.TXT"), folder / "File7.txt");
    EXPECT_EQ(*platform::MapWindowsPath("C:\\many\\late.txt"), folder / "late.txt");
    std::ofstream(folder / "Late.TXT") << "late";
    fs::rename(folder / "File8.txt", folder / "Moved.txt");
    fs::remove(folder / "File7.txt");
    fs::create_directory(folder / "Sub");
    // Names that are gone fall back to the spelling given: FILE7.TXT no longer becomes File7.txt,
    // and file8.txt does not follow the rename. late.txt, unmatched before, now finds Late.TXT.
    struct Case {
        const char* windows;
        const char* name;
    } cases[] = {
        {"C:\\many\\late.txt", "Late.TXT"},   {"C:\\many\\file8.txt", "file8.txt"},
        {"C:\\many\\MOVED.txt", "Moved.txt"}, {"C:\\many\\FILE7.TXT", "FILE7.TXT"},
        {"C:\\many\\sub\\x", "Sub/x"},        {"C:\\MANY\\file299.txt", "File299.txt"},
    };
    for (const auto& c : cases) EXPECT_EQ(*platform::MapWindowsPath(c.windows), folder / c.name) << c.windows;
}

TEST_F(RootTest, RelativePathsStartAtTheCurrentFolder) {
    ASSERT_TRUE(platform::SetCurrentWindowsFolder("C:\\Work\\Sub"));
    EXPECT_EQ(platform::GetCurrentWindowsFolder(), "C:\\Work\\Sub");
    EXPECT_EQ(*platform::MapWindowsPath("a.txt"), root() / "c/Work/Sub/a.txt");
    // Two ".." lead from Work\Sub to the drive folder; the third has nowhere further to go.
    EXPECT_EQ(*platform::MapWindowsPath("..\\..\\..\\b.txt"), root() / "c/b.txt");
    // The new folder is itself resolved against the current one: C:\Work\Sub, up one, then Other.
    ASSERT_TRUE(platform::SetCurrentWindowsFolder("..\\Other"));
    EXPECT_EQ(platform::GetCurrentWindowsFolder(), "C:\\Work\\Other");
}

TEST_F(RootTest, LinuxPathsInsideTheRootTurnBackIntoWindowsPaths) {
    EXPECT_EQ(platform::ToWindowsPath(root() / "c/Windows/System32"), "C:\\Windows\\System32");
    // A drive folder alone gets a closing backslash, because "D:" without one means the current
    // folder on that drive.
    EXPECT_EQ(platform::ToWindowsPath(root() / "d"), "D:\\");
    EXPECT_FALSE(platform::ToWindowsPath("/etc/passwd"));
    // Inside the root but below no drive folder, so no Windows path names it.
    EXPECT_FALSE(platform::ToWindowsPath(root() / "registry.db"));
}

}  // namespace
