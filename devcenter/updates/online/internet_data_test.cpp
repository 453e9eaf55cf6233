/*
 * Checks that saved credentials come back unchanged, that passwords do not show in the store's
 * text, that file modes shut out other local users, and that older registry values are moved and
 * then deleted. The fixture points XDG_CONFIG_HOME into the test's root, so StoreFolder leads
 * there, and StoreText and StoredPwd read the file directly. Loading is done with a new
 * CInternetData, so what is compared comes from disk and not from the members of the object that
 * saved it.
 */
#include "devcenter/updates/online/internet_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>

#include "common/data/mem_block_crypt.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry.h"
#include "testing/child_wait.h"
#include "testing/scoped_env.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"

namespace {

constexpr char kLegacyKey[] = "7d3e91c40b58e2a64f19d0836cb52a97";

class InternetDataTest : public testing_support::TempRootTest {
protected:
    // root() can be used here because the base class is constructed before the members.
    InternetDataTest() : config_("XDG_CONFIG_HOME", (root() / "home-config").c_str()) {}

    static std::string StoreText() {
        std::ifstream in(CInternetData::StoreFolder() / "credentials");
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static std::string StoredPwd() {
        const std::string text = StoreText();
        const auto start = text.find("Pwd=");
        // The 4 is the length of "Pwd=". A missing line gives "?", which keeps it apart from an
        // empty password, whose text is "".
        return start == std::string::npos ? "?" : text.substr(start + 4, text.find('\n', start) - start - 4);
    }

    testing_support::ScopedEnv config_;
};

TEST_F(InternetDataTest, PasswordsComeBackWholeAndArePaddedToBlocks) {
    const struct {
        std::string password;
        // The size after padding, before it is turned into hex. The lengths 0, 3, 16 and 17 cover
        // the block's edges: 16 gets no extra block, 17 needs a second one.
        DWORD storedBytes;
    } cases[] = {{"", 0}, {"abc", 16}, {std::string(16, 'p'), 16}, {std::string(17, 'q'), 32}, {"with blank", 16}};
    for (const auto& c : cases) {
        CInternetData saved;
        saved.m_strUser = "alice";
        saved.m_strPassword = c.password;
        saved.m_strTarget = "proxy http://127.0.0.1:3128";
        ASSERT_TRUE(saved.Save()) << saved.GetProblem();
        // The block is built from the hex text, so its length counts decoded bytes: 32 for the 64
        // digits of the 17-character password.
        EXPECT_EQ(CMemBlock(StoredPwd().c_str()).GetLength(), c.storedBytes) << c.password;
        // Searching for an empty string succeeds at position 0, so the empty password is replaced
        // by a byte the store does not contain.
        EXPECT_EQ(StoreText().find(c.password.empty() ? "\x01" : c.password), std::string::npos) << "in the clear";
        CInternetData loaded;
        loaded.Load();
        EXPECT_EQ(loaded.m_strPassword, c.password);
        EXPECT_EQ(loaded.m_strUser, "alice");
        EXPECT_TRUE(loaded.IsFor("proxy http://127.0.0.1:3128"));
        // Only the port differs, which shows that the whole target is compared.
        EXPECT_FALSE(loaded.IsFor("proxy http://127.0.0.1:3129"));
    }
}

TEST_F(InternetDataTest, StoreIsTheUsersAloneAndNotInTheRegistry) {
    CInternetData data;
    EXPECT_FALSE(data.HasUser());
    EXPECT_FALSE(data.IsHttpAuthEnabled());
    data.m_strUser = "bob";
    data.m_strPassword = "hunter2";
    ASSERT_TRUE(data.Save());
    EXPECT_TRUE(data.HasUser());
    EXPECT_TRUE(data.IsHttpAuthEnabled());
    struct stat folder {}, file {}, key {};
    ASSERT_EQ(::stat(CInternetData::StoreFolder().c_str(), &folder), 0);
    ASSERT_EQ(::stat((CInternetData::StoreFolder() / "credentials").c_str(), &file), 0);
    ASSERT_EQ(::stat((CInternetData::StoreFolder() / "credentials.key").c_str(), &key), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(key.st_mode & 0777, 0600u);
    std::string value;
    EXPECT_FALSE(CRegistry(HKEY_LOCAL_MACHINE).ReadString(CEditionDataMgr::kProductKey, "Pwd", value));
    EXPECT_FALSE(CRegistry(HKEY_CURRENT_USER).ReadString(CEditionDataMgr::kProductKey, "Pwd", value));

    // A store others may read is not used, not even by its user.
    ASSERT_EQ(::chmod((CInternetData::StoreFolder() / "credentials").c_str(), 0644), 0);
    CInternetData opened;
    opened.Load();
    EXPECT_EQ(opened.m_strPassword, "");
    EXPECT_NE(opened.GetProblem().find("other users"), std::string::npos) << opened.GetProblem();
    // DeleteCredentials below has to read the store, which it could not do while others may read
    // the file.
    ASSERT_EQ(::chmod((CInternetData::StoreFolder() / "credentials").c_str(), 0600), 0);

    // Deleting removes user name and password; the in-use flag stays.
    EXPECT_TRUE(data.DeleteCredentials());
    // The object still has "bob" in m_strUser; the answer comes from the store, not from that
    // member.
    EXPECT_FALSE(data.HasUser());
    EXPECT_TRUE(data.IsHttpAuthEnabled());
    CInternetData after;
    after.Load();
    EXPECT_EQ(after.m_strUser, "");
    EXPECT_EQ(after.m_strPassword, "");
}

TEST_F(InternetDataTest, AnotherLocalUserCannotReadTheStore) {
    // Changing to another user's id needs root, so the test is skipped for anyone else.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can act as another local user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    CInternetData data;
    data.m_strUser = "carol";
    data.m_strPassword = "only mine";
    ASSERT_TRUE(data.Save());
    // Even with every folder on the way open to all, the store's folder and files are not.
    for (auto p = CInternetData::StoreFolder().parent_path(); p != root().parent_path(); p = p.parent_path())
        ::chmod(p.c_str(), 0755);
    const uid_t other = users.Uid(0);
    const gid_t group = users.Gid(0);
    for (const char* name : {"credentials", "credentials.key"}) {
        const std::string path = (CInternetData::StoreFolder() / name).string();
        const pid_t child = ::fork();
        if (child == 0) {
            // The group changes first, because after setuid the process would no longer have the
            // right to change it. Exit code 2 means the switch failed, 1 that the file opened or
            // failed for another reason, and 0 that access was denied. _exit keeps the child from
            // running the parent's cleanup and exit handlers.
            if (::setgid(group) != 0 || ::setuid(other) != 0) ::_exit(2);
            ::_exit(::open(path.c_str(), O_RDONLY) < 0 && errno == EACCES ? 0 : 1);
        }
        const int status = testing_support::WaitForChild(child, std::string("another user's read of ") + name);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " was readable by another user";
    }
}

TEST_F(InternetDataTest, OlderStoreIsMovedOnceAndDeleted) {
    CRegistry machine(HKEY_LOCAL_MACHINE);
    const char* product = CEditionDataMgr::kProductKey;
    CMemBlockCrypt block(reinterpret_cast<const BYTE*>("old-secret"), 10);
    // The 10 bytes become 16, the padded form that DecryptPassword expects: it cuts the password
    // at the first zero.
    block.PadToMultiple(16, 0);
    ASSERT_TRUE(block.Encrypt(CMemBlock(kLegacyKey)));
    ASSERT_TRUE(machine.WriteString(product, "User", "dave"));
    ASSERT_TRUE(machine.WriteString(product, "Pwd", block.GetHexText().c_str()));
    const DWORD one = 1;
    ASSERT_TRUE(machine.WriteDword(product, "HttpAuth", &one));

    // Without the setting of the key the older store stays where it is.
    CInternetData first;
    first.Load();
    EXPECT_EQ(first.m_strUser, "");
    // The move ended before anything was written, so the next object finds no store and can try
    // the move again.
    EXPECT_NE(first.GetProblem().find("key"), std::string::npos);

    ASSERT_TRUE(machine.WriteString(CEditionDataMgr::kControlCenterKey, kLegacyPwdKeyValue, kLegacyKey));
    CInternetData moved;
    moved.Load();
    EXPECT_EQ(moved.m_strUser, "dave");
    EXPECT_EQ(moved.m_strPassword, "old-secret");
    // Bound to no proxy or server until the user confirms them for one.
    EXPECT_EQ(moved.m_strTarget, "");
    // The registry's number 1 was stored as the text "1", which is read back here as in use.
    EXPECT_TRUE(moved.IsHttpAuthEnabled());
    std::string value;
    EXPECT_FALSE(machine.ReadString(product, "User", value));
    EXPECT_FALSE(machine.ReadString(product, "Pwd", value));
    EXPECT_EQ(StoreText().find("old-secret"), std::string::npos);
}

}  // namespace
