/*
 * Checks the version reader against a stamped file written into a temporary root, from loading
 * through the fixed numbers and the string table to the cleaned version text. The fixture writes
 * one stamped and one plain file before each test, and the tests reach them by Windows paths. The
 * last test goes outside that root and reads a built library by its Linux path.
 */
#include "common/data/file_version_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/base/library.h"
#include "testing/stamped_file.h"
#include "testing/temp_root.h"

namespace {

class FileVersionInfoTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        std::filesystem::create_directories(root() / "c" / "bin");
        platform::VersionStamp stamp;
        stamp.fileVersion = {3, 99, 7, 12};
        stamp.productVersion = {3, 99, 7, 12};
        stamp.strings = {{"FileVersion", "3, 99, 7, 12"}, {"CompanyName", "VARNOX"}};
        // Written in lower case, while a test asks for "C:\\Bin\\CardSvc.exe", so loading must
        // also find the file when the case differs.
        testing_support::WriteStampedFile(root() / "c" / "bin" / "cardsvc.exe", stamp);
        std::ofstream(root() / "c" / "bin" / "plain.txt") << "no stamp";
    }
};

TEST_F(FileVersionInfoTest, ReadsTheStampAsAVersionResource) {
    CFileVersionInfo info;
    ASSERT_TRUE(info.Load("C:\\Bin\\CardSvc.exe"));
    EXPECT_EQ(info.GetTranslation(), CFileVersionInfo::kStampTranslation);
    EXPECT_EQ(info.GetFileVersion(), "3.99.7");
    EXPECT_EQ(info.GetString("CompanyName"), "VARNOX");
    EXPECT_EQ(info.GetString("CompanyName", CFileVersionInfo::kStampTranslation), "VARNOX");
    // The translation must match: the name exists in the stamp, but only under kStampTranslation.
    EXPECT_EQ(info.GetString("CompanyName", 0x040904B0), "");  // another translation
    EXPECT_EQ(info.GetString("Missing"), "");
    EXPECT_EQ(info.GetFileVersionText(), "3.99.7.12");
    VS_FIXEDFILEINFO fixed;
    ASSERT_TRUE(info.GetFixedInfo(fixed));
    // Each DWORD packs two parts, the earlier one in the high word: 3 and 99 give 0x00030063, and
    // 7 and 12 below give 0x0007000C.
    EXPECT_EQ(fixed.dwProductVersionMS, (3u << 16) | 99);
    EXPECT_EQ(fixed.dwFileVersionLS, (7u << 16) | 12);
    EXPECT_EQ(GetFileVersionText("C:\\bin\\cardsvc.exe"), "3.99.7.12");
}

TEST_F(FileVersionInfoTest, FilesWithoutAStampLeaveNothingLoaded) {
    CFileVersionInfo info;
    // Loaded first on purpose, so that the first failing Load below has an earlier stamp to drop;
    // the later paths start from an empty object.
    ASSERT_TRUE(info.Load("C:\\bin\\cardsvc.exe"));
    for (const char* path : {"C:\\bin\\plain.txt", "C:\\bin\\missing.exe", "C:\\bin", "\\\\.\\pipe\\x"}) {
        EXPECT_FALSE(info.Load(path)) << path;
        EXPECT_FALSE(info.IsLoaded());
        EXPECT_EQ(info.GetTranslation(), 0u);
        EXPECT_EQ(info.GetFileVersion(), "");
        EXPECT_EQ(info.GetString("CompanyName"), "");
        VS_FIXEDFILEINFO fixed;
        EXPECT_FALSE(info.GetFixedInfo(fixed));
    }
    EXPECT_EQ(GetFileVersionText("C:\\bin\\plain.txt"), "");
}

TEST_F(FileVersionInfoTest, BuiltFilesOutsideTheRootByTheirLinuxPath) {
    char own[4096];
    ASSERT_GT(GetModuleFileNameA(nullptr, own, sizeof own), 0u);
    // The library is looked for beside the running test program, so the build must put both in the
    // same directory.
    std::string library = (std::filesystem::path(own).parent_path() / "libfakeprobe.so").string();
    CFileVersionInfo info;
    ASSERT_TRUE(info.Load(library));
    EXPECT_EQ(info.GetString("CompanyName"), "VARNOX");
    EXPECT_EQ(info.GetString("FileDescription"), "fakeprobe");
    EXPECT_EQ(GetOwnModuleVersion(), "");  // test programs carry no stamp
}

}  // namespace
