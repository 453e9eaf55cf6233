// A program opened for a privileged start: refused when it, or a folder on its way, could have been
// put there or changed by another user.
#include "platform/client/processes/trusted_program.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

class TrustedProgramTest : public testing_support::TempRootTest {};

TEST_F(TrustedProgramTest, RefusesWhatAnotherUserCouldHavePlacedOrChanged) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    struct Case {
        const char* what;
        mode_t folderMode;
        mode_t fileMode;
        uid_t fileOwner;
        bool fileIsFolder;
        std::string refusal;  // the end of the reason, or empty when the program opens
    };
    const Case cases[] = {
        {"a program in a folder of its owner", 0755, 0755, 0, false, ""},
        {"a folder others may write, with the sticky bit", 01777, 0755, 0, false, ""},
        {"a folder others may write", 0777, 0755, 0, false, "folder: other users may write it"},
        {"a program others may write", 0755, 0757, 0, false, "program: other users may write it"},
        {"another user's program", 0755, 0755, 4321, false, "program: it belongs to uid 4321"},
        {"a folder in the program's place", 0755, 0755, 0, true, "program: it is not a regular file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const fs::path folder = root() / ("case" + std::to_string(n++)) / "folder";
        fs::create_directories(folder);
        const fs::path program = folder / "program";
        if (c.fileIsFolder) {
            fs::create_directory(program);
        } else {
            std::ofstream(program) << "#!/bin/sh\n";
            ASSERT_EQ(::chown(program.c_str(), c.fileOwner, 0), 0);
            ASSERT_EQ(::chmod(program.c_str(), c.fileMode), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), c.folderMode), 0);
        std::string why;
        const platform::TrustedProgram opened = platform::OpenTrustedProgram(program.string(), why);
        if (c.refusal.empty()) {
            EXPECT_TRUE(opened.fd.Valid()) << c.what << ": " << why;
            EXPECT_EQ(opened.path, program.string()) << c.what;
        } else {
            EXPECT_FALSE(opened.fd.Valid()) << c.what;
            EXPECT_TRUE(why.size() >= c.refusal.size() && why.ends_with(c.refusal)) << c.what << ": " << why;
        }
    }
}

TEST_F(TrustedProgramTest, ALinkAtTheProgramsNameIsRefusedALinkedFolderIsWalked) {
    // A link at the program's own name would run a program its maker chose (here one of root's),
    // however trusted that program is; a folder reached through a link is walked where it lies.
    const fs::path folder = fs::canonical(root()) / "install";
    fs::create_directories(folder / "real");
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((folder / "real").c_str(), 0755), 0);
    std::ofstream(folder / "real" / "program") << "#!/bin/sh\n";
    ASSERT_EQ(::chmod((folder / "real" / "program").c_str(), 0755), 0);
    fs::create_symlink("/bin/sh", folder / "devcenter");
    fs::create_symlink(folder / "real", folder / "linked");
    std::string why;
    EXPECT_FALSE(platform::OpenTrustedProgram((folder / "devcenter").string(), why).fd.Valid());
    EXPECT_EQ(why, (folder / "devcenter").string() + ": it is a symbolic link of uid " + std::to_string(::geteuid()));
    const platform::TrustedProgram opened = platform::OpenTrustedProgram((folder / "linked" / "program").string(), why);
    EXPECT_TRUE(opened.fd.Valid()) << why;
    EXPECT_EQ(opened.path, (folder / "real" / "program").string());
    EXPECT_FALSE(platform::OpenTrustedProgram((folder / "missing").string(), why).fd.Valid());
    EXPECT_EQ(why, "no program " + (folder / "missing").string());
}

// In a folder open to all with the sticky bit, another user's link on the way is not followed, even
// to a folder and program of root's: he chose where it leads. The refusal names the link and its
// owner; a link of root's beside it is followed.
TEST_F(TrustedProgramTest, AnotherUsersLinkOnTheWayIsRefusedAndHisUidNamed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand links to another user";
    const fs::path shared = fs::canonical(root()) / "shared";
    const fs::path real = fs::canonical(root()) / "real";
    fs::create_directories(shared);
    fs::create_directories(real);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(real.c_str(), 0755), 0);
    std::ofstream(real / "program") << "#!/bin/sh\n";
    ASSERT_EQ(::chmod((real / "program").c_str(), 0755), 0);
    const auto link = [&](const fs::path& to, const std::string& name, uid_t owner) {
        fs::create_symlink(to, shared / name);
        EXPECT_EQ(::lchown((shared / name).c_str(), owner, owner), 0);
    };
    link(real, "his", 4321);
    link(real / "program", "his-program", 4321);
    link(real, "roots", 0);
    std::string why;
    EXPECT_FALSE(platform::OpenTrustedProgram((shared / "his" / "program").string(), why).fd.Valid());
    EXPECT_EQ(why, (shared / "his").string() + ": it is a symbolic link of uid 4321") << "a link at a folder";
    EXPECT_FALSE(platform::OpenTrustedProgram((shared / "his-program").string(), why).fd.Valid());
    EXPECT_EQ(why, (shared / "his-program").string() + ": it is a symbolic link of uid 4321") << "at the program";
    const platform::TrustedProgram opened = platform::OpenTrustedProgram((shared / "roots" / "program").string(), why);
    EXPECT_TRUE(opened.fd.Valid()) << why;
    EXPECT_EQ(opened.path, (real / "program").string());
}

}  // namespace
