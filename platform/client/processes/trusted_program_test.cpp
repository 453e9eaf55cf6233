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
    EXPECT_EQ(why, (folder / "devcenter").string() + ": it is a symbolic link");
    const platform::TrustedProgram opened = platform::OpenTrustedProgram((folder / "linked" / "program").string(), why);
    EXPECT_TRUE(opened.fd.Valid()) << why;
    EXPECT_EQ(opened.path, (folder / "real" / "program").string());
    EXPECT_FALSE(platform::OpenTrustedProgram((folder / "missing").string(), why).fd.Valid());
    EXPECT_EQ(why, "no program " + (folder / "missing").string());
}

}  // namespace
