/*
 * Checks how files of a root are opened and refused, by planting a file, link or folder in a
 * temporary root and opening it there. The fixture's helper hands the root's path and a
 * TrustedOpen to OpenTrustedFile; between them the tests judge the descriptor, errno and the
 * reason left in `why`. The last test takes the same rules through IsPrivilegedUser, which reads
 * its list from the root. Tests that loosen the root's mode set it to 0700 at their end.
 */
#include "platform/base/root_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include "platform/base/user_identity.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

// Gives the tests a TrustedOpen to start from and alter, so that a case shows just the fields it
// depends on.
class RootFilesTest : public testing_support::TempRootTest {
protected:
    // The folder goes in as a path, so the caller carries no descriptor or stat result from one
    // call to the next, and a chmod of the root counts at the next Open.
    platform::UniqueFd Open(const char* name, platform::TrustedOpen how, std::string& why) {
        return platform::OpenTrustedFile(root(), name, how, why);
    }
    // createMode stays 0, so a missing file is reported and not made unless a test sets a mode.
    static platform::TrustedOpen Reading() {
        platform::TrustedOpen how;
        how.flags = O_RDONLY;
        return how;
    }
    // lstat looks at the name itself, so a link would show its own mode and not its target's. A
    // missing file gives 0, which no test here expects.
    static mode_t ModeOf(const fs::path& path) {
        struct stat info {};
        return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
};

TEST_F(RootFilesTest, RefusesWhatItCannotTrustAndSaysWhy) {
    struct Case {
        const char* what;
        void (*plant)(const fs::path& file);
        const char* why;
    } cases[] = {
        {"a link", [](const fs::path& f) { fs::create_symlink(f.parent_path() / "elsewhere", f); },
         "it is a symbolic link"},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "it is not a regular file"},
        {"a pipe, without waiting for a writer", [](const fs::path& f) { ::mkfifo(f.c_str(), 0600); },
         "it is not a regular file"},
        {"a file others may write", [](const fs::path& f) {
             std::ofstream(f) << "1";
             // Set after the file is made, because the umask cuts the mode a stream creates with:
             // 0666 under a umask of 022 would be 0644, which others may not write.
             fs::permissions(f, fs::perms(0666));
         },
         "other users may write it"},
        {"a second link", [](const fs::path& f) {
             // Both names then share one inode with a link count of 2, which `singleLink` below
             // refuses.
             std::ofstream(f.parent_path() / "original") << "1";
             fs::create_hard_link(f.parent_path() / "original", f);
         },
         "it has more than one link"},
    };
    // A path-only open must refuse the same cases in the same words.
    for (bool pathOnly : {false, true}) {
        for (const Case& c : cases) {
            const fs::path file = root() / "state";
            std::error_code ec;
            // remove_all, since the case before may have left a folder under this name; of a link
            // it removes the link, not the target.
            fs::remove_all(file, ec);
            fs::remove(root() / "original", ec);
            c.plant(file);
            platform::TrustedOpen how = Reading();
            // With a mode to create with, the dangling link is a real trial: a plain open with
            // O_CREAT would follow it and make "elsewhere".
            how.createMode = 0644;
            how.singleLink = true;
            how.pathOnly = pathOnly;
            std::string why;
            // Cleared so that an EACCES left by the case before cannot pass for this one's.
            errno = 0;
            EXPECT_FALSE(Open("state", how, why)) << c.what << (pathOnly ? ", path only" : "");
            EXPECT_EQ(errno, EACCES) << c.what;
            EXPECT_EQ(why, c.why) << c.what << (pathOnly ? ", path only" : "");
        }
    }
    EXPECT_FALSE(fs::exists(root() / "elsewhere")) << "nothing is made where a link points";
}

TEST_F(RootFilesTest, AnotherUsersFileIsRefusedAndLeftAsItIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    std::ofstream(root() / "state") << "theirs";
    ASSERT_EQ(::chown((root() / "state").c_str(), 4321, 4321), 0);
    platform::TrustedOpen how = Reading();
    // Leave to close a file to others does not stand in for the owner check, which still has to
    // refuse.
    how.closeToOthers = true;
    std::string why;
    EXPECT_FALSE(Open("state", how, why));
    EXPECT_EQ(why, "it belongs to uid 4321");
    struct stat info {};
    ASSERT_EQ(::stat((root() / "state").c_str(), &info), 0) << "never removed";
    EXPECT_EQ(info.st_uid, 4321u) << "never taken over";
}

TEST_F(RootFilesTest, MakesWhatIsMissingAndClosesItsOwnFilesToOthers) {
    for (bool pathOnly : {false, true}) {
        // The first pass leaves the file behind; the second has to start without it to see ENOENT
        // again.
        fs::remove(root() / "state");
        std::string why;
        platform::TrustedOpen how = Reading();
        how.pathOnly = pathOnly;
        EXPECT_FALSE(Open("state", how, why));
        EXPECT_EQ(errno, ENOENT);
        EXPECT_TRUE(why.empty());

        how.flags = O_RDWR;
        how.createMode = 0640;
        EXPECT_TRUE(Open("state", how, why)) << why;
        EXPECT_TRUE(fs::is_regular_file(root() / "state"));
        EXPECT_EQ(ModeOf(root() / "state"), 0640u);

        fs::permissions(root() / "state", fs::perms(0666));
        how.closeToOthers = true;
        EXPECT_TRUE(Open("state", how, why)) << why;
        // Only the write bits of group and others go, 0666 to 0644; createMode 0640 has no say
        // over a file that exists.
        EXPECT_EQ(ModeOf(root() / "state"), 0644u) << "an older file open to all is closed";
    }
}

TEST_F(RootFilesTest, AFolderOthersMayWriteNeedsTheStickyBit) {
    std::ofstream(root() / "state") << "1";
    for (auto [mode, trusted] : {std::pair{0755u, true}, {01777u, true}, {0777u, false}, {0775u, false}}) {
        // The file stays the same throughout, so the folder's mode alone decides. 0775 shows that
        // write access for the group is already too much.
        ASSERT_EQ(::chmod(root().c_str(), mode), 0);
        std::string why;
        EXPECT_EQ(static_cast<bool>(Open("state", Reading(), why)), trusted) << std::oct << mode;
        EXPECT_EQ(why.empty(), trusted) << why;
    }
    ASSERT_EQ(::chmod(root().c_str(), 0700), 0);
}

// The list of privileged users counts only as a file of its own: never a second name of another
// file (such as the host's log, whose lines name users), nor in a root others may rename files in.
TEST_F(RootFilesTest, PrivilegedUidsIsIgnoredUnlessItIsAFileOfItsOwn) {
    const fs::path list = root() / platform::kPrivilegedUidsFile;
    // A hard link cannot be made over an existing name.
    fs::remove(list);
    fs::create_directory(root() / platform::kHostLogFolder);
    std::ofstream(root() / platform::kHostLogFolder / platform::kHostLogFile) << "uid 4321 handles closed\n";
    fs::create_hard_link(root() / platform::kHostLogFolder / platform::kHostLogFile, list);
    std::string why;
    EXPECT_FALSE(platform::IsPrivilegedUser(4321, &why));
    EXPECT_EQ(why, "it has more than one link");

    fs::remove(list);
    std::ofstream(list) << "4321\n";
    // The same user passes once the list is a file of its own, so the refusal above came from the
    // second link. The answer follows the file as it is at each call.
    EXPECT_TRUE(platform::IsPrivilegedUser(4321, &why)) << why;
    ASSERT_EQ(::chmod(root().c_str(), 0777), 0);
    EXPECT_FALSE(platform::IsPrivilegedUser(4321, &why));
    EXPECT_FALSE(why.empty());
    ASSERT_EQ(::chmod(root().c_str(), 0700), 0);
}

}  // namespace
