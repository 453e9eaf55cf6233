/*
 * Runs CopyFileA and CreateDirectoryA on real files below the root the fixture supplies. Each test
 * lays out files and folders through std::filesystem under root(), where the folder c stands for
 * drive C:, then calls the functions with Windows paths and compares the result, the last error
 * and what is on disk afterwards. Some paths are spelled in another case than the entries on disk,
 * so matching without regard to case is exercised too.
 */
#include "platform/base/file_operations.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/error.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

class FileOperationsTest : public testing_support::TempRootTest {
protected:
    // Makes the parent folders first, since an ofstream does not. The temporary stream closes at
    // the end of its statement, so the text is in the file before the function under test runs.
    void Write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    std::string Read(const fs::path& path) {
        std::ifstream file(path, std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
};

TEST_F(FileOperationsTest, CopyReplacesTheTargetAndNamesWhatStoodInTheWay) {
    Write(root() / "c/Program Files/VARNOX/zkasig.jar", "new jar");
    Write(root() / "c/Java/Lib/ext/zkasig.jar", "an older and longer jar");
    fs::create_directories(root() / "c/Java/Lib/ext/folder.jar");
    // With a regular file named bin, the target C:\Java\bin\q.dll has no folder to go in, which
    // counts as a missing path.
    Write(root() / "c/Java/bin", "a file where a folder belongs");

    struct Case {
        const char* source;
        const char* target;
        BOOL failIfExists;
        DWORD error;  // 0: copied
    } cases[] = {
        {"C:\\Program Files\\VARNOX\\zkasig.jar", "C:\\java\\lib\\EXT\\zkasig.jar", FALSE, 0},
        {"C:\\Program Files\\VARNOX\\zkasig.jar", "C:\\Java\\Lib\\ext\\zkasig.jar", TRUE, ERROR_FILE_EXISTS},
        {"C:\\Program Files\\VARNOX\\missing.jar", "C:\\Java\\Lib\\ext\\m.jar", FALSE, ERROR_FILE_NOT_FOUND},
        {"C:\\No Folder\\zkasig.jar", "C:\\Java\\Lib\\ext\\m.jar", FALSE, ERROR_PATH_NOT_FOUND},
        {"C:\\Program Files\\VARNOX\\zkasig.jar", "C:\\Java\\Lib\\ext\\x86\\q.dll", FALSE,
         ERROR_PATH_NOT_FOUND},
        {"C:\\Program Files\\VARNOX\\zkasig.jar", "C:\\Java\\bin\\q.dll", FALSE, ERROR_PATH_NOT_FOUND},
        {"C:\\Program Files\\VARNOX\\zkasig.jar", "C:\\Java\\Lib\\ext\\folder.jar", FALSE,
         ERROR_ACCESS_DENIED},
        {"C:\\Program Files\\VARNOX", "C:\\Java\\Lib\\ext\\v", FALSE, ERROR_ACCESS_DENIED},
        {"\\\\.\\pipe\\x", "C:\\Java\\Lib\\ext\\p", FALSE, ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // Cleared so that an error left by an earlier case cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(CopyFileA(c.source, c.target, c.failIfExists), c.error == 0 ? TRUE : FALSE) << c.target;
        if (c.error != 0) {
            EXPECT_EQ(GetLastError(), c.error) << c.target;
        }
    }
    // The old text has 23 bytes and the new one 7, so a copy that did not cut the target would
    // leave 16 old bytes at its end.
    EXPECT_EQ(Read(root() / "c/Java/Lib/ext/zkasig.jar"), "new jar")
        << "replaced whole, not overwritten in part";
}

TEST_F(FileOperationsTest, CreateDirectoryMakesOneLevel) {
    fs::create_directories(root() / "c/Java/Lib/ext");
    EXPECT_TRUE(CreateDirectoryA("C:\\Java\\Lib\\ext\\x86", nullptr));
    EXPECT_TRUE(fs::is_directory(root() / "c/Java/Lib/ext/x86"));
    EXPECT_TRUE(CreateDirectoryA("C:\\Java\\Lib\\ext\\x64\\", nullptr))
        << "a trailing backslash names the folder";
    EXPECT_TRUE(fs::is_directory(root() / "c/Java/Lib/ext/x64"));

    // Relies on the x86 folder made above: X86 differs from it only in case and so counts as
    // existing.
    EXPECT_FALSE(CreateDirectoryA("C:\\java\\LIB\\ext\\X86", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectoryA("C:\\Java\\a\\b", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND) << "one level only";
    // The refused call must not leave the missing parent behind.
    EXPECT_FALSE(fs::exists(root() / "c/Java/a"));
}

}  // namespace
