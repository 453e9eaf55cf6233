// The one trust check every file opener shares: each rule refuses what it should and nothing else.
#include "platform/base/file_trust.h"

#include <gtest/gtest.h>

namespace {

// Sets just the fields the check reads and leaves the others zero. No file is made, so a case can
// name root or another uid without the rights to create such an entry.
struct stat Entry(mode_t mode, uid_t uid, nlink_t links = 1) {
    struct stat info {};
    info.st_mode = mode;
    info.st_uid = uid;
    info.st_nlink = links;
    return info;
}

// An empty reason means the entry is accepted. Some cases differ only in the rules: the file with
// two links is refused under singleLink and accepted without it, and the 01777 folder passes only
// with stickyFolderSafe.
TEST(FileTrustTest, EachRuleRefusesItsCase) {
    using platform::FileTrustRules;
    const FileTrustRules file{};
    // Fields not named keep their defaults, so checkWriters is still on here.
    const FileTrustRules folder{.folder = true};
    struct Case {
        const char* what;
        struct stat info;
        FileTrustRules rules;
        const char* reason;
    } cases[] = {
        {"the owner's file", Entry(S_IFREG | 0644, 1000), file, ""},
        {"root's file", Entry(S_IFREG | 0644, 0), file, ""},
        {"the second owner's folder", Entry(S_IFDIR | 0755, 1001), folder, ""},
        {"a link", Entry(S_IFLNK | 0777, 1000), file, "it is a symbolic link"},
        {"a folder for a file", Entry(S_IFDIR | 0755, 1000), file, "it is not a regular file"},
        {"a file for a folder", Entry(S_IFREG | 0755, 1000), folder, "it is not a folder"},
        {"another user's file", Entry(S_IFREG | 0644, 1002), file, "it belongs to uid 1002"},
        {"a file the group may write", Entry(S_IFREG | 0664, 1000), file, "other users may write it"},
        {"writers not checked", Entry(S_IFREG | 0666, 1000), {.checkWriters = false}, ""},
        {"a sticky folder where it is not safe", Entry(S_IFDIR | 01777, 0), folder, "other users may write it"},
        {"a sticky folder where it is safe", Entry(S_IFDIR | 01777, 0), {.folder = true, .stickyFolderSafe = true}, ""},
        {"a shared folder without the sticky bit", Entry(S_IFDIR | 0777, 0),
         {.folder = true, .stickyFolderSafe = true}, "other users may write it"},
        {"a file with two links", Entry(S_IFREG | 0644, 1000, 2), {.singleLink = true}, "it has more than one link"},
        {"two links allowed", Entry(S_IFREG | 0644, 1000, 2), file, ""},
    };
    // The owners are 1000 and 1001 throughout: 1001 shows that the second one counts, 1002 is a
    // stranger, and 0 passes without being listed.
    for (const Case& c : cases)
        EXPECT_EQ(platform::UntrustedFileReason(c.info, {1000, 1001}, c.rules), c.reason) << c.what;
}

}  // namespace
