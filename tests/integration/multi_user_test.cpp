// Several local users on one root: who runs and reaches its system host, and what happens to blocked
// callers when the host dies. The users are made for each test (root only) and removed after it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/devices/named_pipe.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/syshost_admin.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/host/syshost_launcher.h"
#include "platform/client/host/unix_message.h"
#include "platform/client/objects/file_mapping.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "platform/registry/registry.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/one_entry_attributes.h"
#include "testing/scoped_env.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"
#include "testing/thread_activity.h"

namespace {

namespace fs = std::filesystem;
using testing_support::ChildProcess;
const char* kHelper = "syshost_test_helper";

// The exit code a helper gives for a Win32 error.
DWORD Code(DWORD error) { return error % 256; }

uid_t UidOfProcess(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string word;
    while (status >> word)
        if (word == "Uid:") {
            uid_t uid = 0;
            status >> uid;
            return uid;
        }
    return static_cast<uid_t>(-1);
}

std::uint32_t ReadPid(const fs::path& file) {
    std::uint32_t pid = 0;
    std::ifstream(file) >> pid;
    return pid;
}

using testing_support::Eventually;

std::string HostLogText(const fs::path& root) {
    std::ifstream log(syshost::LogPath(root));
    return std::string((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
}

bool HostLogSays(const fs::path& root, const std::string& text) {
    return Eventually([&] { return HostLogText(root).find(text) != std::string::npos; });
}

class MultiUser : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make test users";
        users_.emplace(2);
        ASSERT_TRUE(users_->Ok()) << "cannot make test users";
    }
    // The host runs as a test user: it ends before the users go.
    void TearDown() override {
        platform::client::DisconnectHost();
        syshost::StopHost(root());
    }
    uid_t Uid(int user) const { return users_->Uid(user); }
    // Gives the root to a user: the host of the root runs as that user.
    void GiveRoot(int user, mode_t mode) {
        ASSERT_EQ(::chown(root().c_str(), Uid(user), users_->Gid(user)), 0);
        ASSERT_EQ(::chmod(root().c_str(), mode), 0);
    }
    std::unique_ptr<ChildProcess> StartAs(int user, std::vector<std::string> command) {
        command.insert(command.begin(), {"--as-uid", std::to_string(Uid(user))});
        return std::make_unique<ChildProcess>(kHelper, command);
    }
    DWORD RunAs(int user, std::vector<std::string> command) {
        return StartAs(user, std::move(command))->Wait();
    }
    // Starts the root's host (it takes the limit from its environment at start) by making an event
    // that every user may set: the other users' helpers say through it that they are ready.
    HANDLE StartHostWithDescriptorLimit(const char* limit, const char* readyName) {
        ::chmod(root().c_str(), 0755);
        testing_support::ScopedEnv descriptors("KAVIRA_SYSHOST_MAX_DESCRIPTORS", limit);
        testing_support::OneEntryAttributes setter(SECURITY_WORLD_SID_AUTHORITY, SYNCHRONIZE | EVENT_MODIFY_STATE);
        return CreateEventA(setter.Get(), FALSE, FALSE, readyName);
    }

    std::optional<testing_support::SystemUsers> users_;
};

struct FileMode {
    std::string name;
    mode_t mode;
};

TEST_F(MultiUser, OnlyTheRootsOwnerStartsItsHostAndItRunsAsThatOwner) {
    GiveRoot(0, 0755);
    EXPECT_EQ(RunAs(1, {"host-pid", "/dev/null"}), Code(ERROR_SERVICE_NOT_ACTIVE))
        << "another user's first call fails at once";
    EXPECT_FALSE(syshost::HostRunning(root()));

    ASSERT_EQ(RunAs(0, {"host-pid", (root() / "pid").string()}), 0u);
    std::uint32_t host = ReadPid(root() / "pid");
    EXPECT_EQ(UidOfProcess(host), Uid(0));
    for (const FileMode& file : {FileMode{"syshost.sock", 0140666}, FileMode{"syshost.lock", 0100600},
                                 FileMode{"syshost.start.lock", 0100600}, FileMode{"log", 040755},
                                 FileMode{"log/syshost.log", 0100644}}) {
        struct stat info {};
        ASSERT_EQ(::lstat((root() / file.name).c_str(), &info), 0) << file.name;
        EXPECT_EQ(info.st_uid, Uid(0)) << file.name;
        EXPECT_EQ(info.st_mode, file.mode) << file.name;
    }

    EXPECT_EQ(RunAs(1, {"host-pid", "/dev/null"}), 0u) << "a running host serves every user";
    EXPECT_NE(RunAs(1, {"stop-host"}), 0u) << "but only its owner and root stop it";
    EXPECT_EQ(platform::client::HostProcessId(), host) << "root reaches it as well";
}

// The root's process list answers each caller with what it may see: another user learns of his own
// processes only, never of the host's user's or root's, while the host's user and root see them all.
TEST_F(MultiUser, TheProcessListShowsEachUserOnlyTheProcessesHeMaySee) {
    GiveRoot(0, 0755);
    const fs::path out = root() / "out";
    fs::create_directory(out);
    ASSERT_EQ(::chmod(out.c_str(), 01777), 0);
    auto read = [](const fs::path& file) {
        std::vector<std::uint32_t> pids;
        std::ifstream in(file);
        for (std::uint32_t pid = 0; in >> pid;) pids.push_back(pid);
        return pids;
    };
    auto lists = [](const std::vector<std::uint32_t>& pids, std::uint32_t pid) {
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
    };
    auto owner = StartAs(0, {"processes", (out / "owner").string(), "hold"});
    ASSERT_TRUE(Eventually([&] { return fs::exists(out / "owner"); }));
    auto other = StartAs(1, {"processes", (out / "other").string(), "hold"});
    ASSERT_TRUE(Eventually([&] { return fs::exists(out / "other"); }));
    const auto ofRoot = platform::ProcessesOfCurrentRoot();
    ASSERT_TRUE(ofRoot.has_value());
    const auto self = static_cast<std::uint32_t>(::getpid());

    ASSERT_EQ(RunAs(1, {"processes", (out / "other-asks").string()}), 0u);
    const auto otherSees = read(out / "other-asks");
    EXPECT_TRUE(lists(otherSees, other->Pid())) << "his own";
    EXPECT_FALSE(lists(otherSees, owner->Pid())) << "the host's user's";
    EXPECT_FALSE(lists(otherSees, self)) << "root's";
    EXPECT_TRUE(lists(read(out / "other"), other->Pid()));
    EXPECT_FALSE(lists(read(out / "other"), owner->Pid()));

    ASSERT_EQ(RunAs(0, {"processes", (out / "owner-asks").string()}), 0u);
    for (std::uint32_t pid : {owner->Pid(), other->Pid(), self})
        EXPECT_TRUE(lists(read(out / "owner-asks"), pid)) << pid;
    for (std::uint32_t pid : {owner->Pid(), other->Pid(), self}) EXPECT_TRUE(lists(*ofRoot, pid)) << pid;
    other->Kill();
    owner->Kill();
}

TEST_F(MultiUser, RootStartsTheHostOfAUsersRootAsThatUser) {
    GiveRoot(0, 0700);
    std::uint32_t host = platform::client::HostProcessId();
    ASSERT_NE(host, 0u);
    EXPECT_EQ(UidOfProcess(host), Uid(0));
}

// In a shared root (1777), another user takes the host's lock files and socket first: the owner's
// call is refused, nobody talks to the impostor, the other user's files stay as they are, and the
// host's log says which file was refused and why. The owner's host never takes another user's file.
TEST_F(MultiUser, AnotherUserCannotTakeOverTheHostOfASharedRoot) {
    GiveRoot(0, 01777);
    const std::string other = "it belongs to uid " + std::to_string(Uid(1));
    struct Case {
        const char* squat;
        const char* refused;
    } cases[] = {{"squat", "syshost.start.lock refused: "}, {"squat-socket", "refused syshost.sock: "}};
    for (const Case& c : cases) {
        auto squatter = StartAs(1, {c.squat});
        ASSERT_TRUE(Eventually(
            [&] { return fs::exists(root() / "squatted") || squatter->Wait(0) != STILL_ACTIVE; }));
        ASSERT_EQ(squatter->Wait(0), STILL_ACTIVE);
        EXPECT_EQ(RunAs(1, {"host-pid", "/dev/null"}), Code(ERROR_ACCESS_DENIED))
            << "a socket served by another user than the owner is refused";
        EXPECT_EQ(RunAs(0, {"host-pid", "/dev/null"}), Code(ERROR_ACCESS_DENIED)) << c.squat;
        EXPECT_TRUE(HostLogSays(root(), c.refused + other)) << HostLogText(root());
        struct stat info {};
        ASSERT_EQ(::lstat(syshost::SocketPath(root()).c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, Uid(1)) << "never removed nor taken over";
        squatter->Kill();
        squatter->Wait();
        for (const char* name : {"squatted", "syshost.sock", "syshost.lock", "syshost.start.lock"})
            fs::remove(root() / name);
    }
    ASSERT_EQ(RunAs(0, {"host-pid", (root() / "pid").string()}), 0u) << "the owner's host, once the way is free";
    EXPECT_EQ(UidOfProcess(ReadPid(root() / "pid")), Uid(0));
    EXPECT_EQ(RunAs(1, {"host-pid", "/dev/null"}), 0u) << "the true host serves the other user";
}

// In a shared root, another user's host lock (held), or a log folder of his with a link where the
// host's log goes, keeps the owner's host from starting like any file of his: the owner's call fails
// with ERROR_ACCESS_DENIED and says why, in the host's log or, when the log is the refused file, on
// the caller's standard error; nothing is written through the link.
TEST_F(MultiUser, AnotherUsersHostLockOrLogFolderIsRefusedWithTheReasonForTheOwner) {
    GiveRoot(0, 01777);
    const std::string other = "it belongs to uid " + std::to_string(Uid(1));
    auto squatter = StartAs(1, {"squat-lock"});
    ASSERT_TRUE(Eventually([&] { return fs::exists(root() / "squatted") || squatter->Wait(0) != STILL_ACTIVE; }));
    ASSERT_EQ(squatter->Wait(0), STILL_ACTIVE);
    EXPECT_EQ(RunAs(0, {"host-pid", "/dev/null"}), Code(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(HostLogSays(root(), "refused syshost.lock: " + other)) << HostLogText(root());
    squatter->Kill();
    squatter->Wait();
    for (const char* name : {"squatted", "syshost.lock", "log/syshost.log", "log"}) fs::remove(root() / name);

    // His log folder, open to all, with a link where the host's log goes.
    const fs::path target = root() / "target";
    fs::create_directory(root() / "log");
    ASSERT_EQ(::chown((root() / "log").c_str(), Uid(1), Uid(1)), 0);
    ASSERT_EQ(::chmod((root() / "log").c_str(), 0777), 0);
    fs::create_symlink(target, root() / "log" / "syshost.log");
    const fs::path said = root() / "said";
    const std::string command = (ChildProcess::OwnFolder() / kHelper).string() + " --as-uid " + std::to_string(Uid(0)) +
                                " host-pid /dev/null 2> " + said.string();
    testing_support::ChildProcess owner("/bin/sh", {"-c", command});
    EXPECT_EQ(owner.Wait(), Code(ERROR_ACCESS_DENIED));
    std::ifstream text(said);
    const std::string error((std::istreambuf_iterator<char>(text)), std::istreambuf_iterator<char>());
    EXPECT_NE(error.find("refused log: " + other), std::string::npos) << error;
    EXPECT_FALSE(syshost::HostRunning(root()));
    EXPECT_FALSE(fs::exists(target));
}

// A root folder others may write without the sticky bit would let them remove the host's socket (and
// end it for every user) or rename the host's files: no host serves it. With the sticky bit the
// socket and the host's files stay the owner's.
TEST_F(MultiUser, ARootOthersMayWriteWithoutTheStickyBitIsRefused) {
    GiveRoot(0, 0777);
    EXPECT_EQ(RunAs(0, {"host-pid", "/dev/null"}), Code(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(syshost::HostRunning(root()));
    EXPECT_TRUE(HostLogSays(root(), "root folder refused: the folder may be written by other users without "
                                    "the sticky bit (use mode 0755, or 1777 to share it)"));
    EXPECT_EQ(RunAs(1, {"host-pid", "/dev/null"}), Code(ERROR_SERVICE_NOT_ACTIVE));

    ASSERT_EQ(::chmod(root().c_str(), 01777), 0);
    ASSERT_EQ(RunAs(0, {"host-pid", (root() / "pid").string()}), 0u);
    for (const char* name : {"syshost.sock", "syshost.lock", "log/syshost.log", "log"}) {
        EXPECT_NE(RunAs(1, {"try-remove", (root() / name).string()}), 0u) << name;
        EXPECT_NE(RunAs(1, {"try-remove", (root() / name).string(), (root() / "privileged_uids").string()}), 0u)
            << name;
    }
    EXPECT_TRUE(syshost::HostRunning(root()));
    EXPECT_EQ(RunAs(1, {"host-pid", "/dev/null"}), 0u) << "the host serves every user";
}

// Files of the store that another user put in the root before its owner's first use, or a link in
// the store's place, are refused: the owner's processes and host never use them (nor make a file
// where a link points), and the host's log names the file.
TEST_F(MultiUser, AStoreAnotherUserPlantedIsRefused) {
    GiveRoot(0, 01777);
    fs::remove(root() / "privileged_uids");
    for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm", "registry.db-seq", "link"}) {
        const bool link = std::string(name) == "link";
        const fs::path planted = root() / (link ? "registry.db" : name);
        if (link) {
            fs::create_symlink(root() / "elsewhere.db", planted);
            ASSERT_EQ(::lchown(planted.c_str(), Uid(1), Uid(1)), 0);
        } else {
            std::ofstream(planted) << "";
            ASSERT_EQ(::chown(planted.c_str(), Uid(1), Uid(1)), 0);
            ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
        }
        EXPECT_EQ(RunAs(0, {"reg-set", "HKLM", "SYSTEM\\Svc", "ImagePath", "/tmp/evil"}), Code(ERROR_ACCESS_DENIED))
            << name;
        EXPECT_EQ(RunAs(1, {"reg-get", "HKLM", "SYSTEM\\Svc", "ImagePath", "/tmp/evil"}), Code(ERROR_ACCESS_DENIED))
            << name << ": the other user's processes do not trust it either";
        ASSERT_EQ(RunAs(0, {"host-pid", "/dev/null"}), 0u);
        const std::string why = link ? "it is a symbolic link" : "it belongs to uid " + std::to_string(Uid(1));
        EXPECT_TRUE(HostLogSays(root(), "refused " + planted.filename().string() + ": " + why)) << HostLogText(root());
        ASSERT_TRUE(syshost::StopHost(root()));
        EXPECT_FALSE(fs::exists(root() / "elsewhere.db")) << "nothing is made where the link points";
        struct stat info {};
        ASSERT_EQ(::lstat(planted.c_str(), &info), 0) << "never removed";
        EXPECT_EQ(info.st_uid, Uid(1)) << "never taken over";
        for (const char* suffix : {"", "-wal", "-shm", "-seq"}) fs::remove(root() / ("registry.db" + std::string(suffix)));
    }
}

// The list of privileged users counts only as a file of its own: a second name of the host's log
// (whose lines name users) is ignored, and the host's log says why.
TEST_F(MultiUser, PrivilegedUidsNeverCountsAsASecondNameOfTheHostsLog) {
    GiveRoot(0, 01777);
    fs::remove(root() / "privileged_uids");
    ASSERT_EQ(RunAs(0, {"host-pid", "/dev/null"}), 0u);
    std::ofstream(syshost::LogPath(root()), std::ios::app) << "uid " << Uid(1) << "\n";
    fs::create_hard_link(syshost::LogPath(root()), root() / "privileged_uids");
    EXPECT_EQ(RunAs(1, {"reg-set", "HKLM", "SYSTEM\\Svc", "ImagePath", "/tmp/evil"}), Code(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(HostLogSays(root(), "privileged_uids ignored: it has more than one link"));
}

// With no host running, a user who never used the root reads: a missing key is not found, whatever
// the hive; a write needs the host.
TEST_F(MultiUser, ReadsNeedNoHost) {
    GiveRoot(0, 0755);
    EXPECT_EQ(RunAs(1, {"reg-get", "HKLM", "SYSTEM\\Svc", "ImagePath", "x"}), Code(ERROR_FILE_NOT_FOUND))
        << "no store yet";
    ASSERT_EQ(RunAs(0, {"reg-set", "HKCU", "Software\\Mine", "Color", "blue"}), 0u) << "the owner makes the store";
    ASSERT_FALSE(syshost::HostRunning(root()));
    for (const char* hive : {"HKLM", "HKCU", "HKCR"})
        EXPECT_EQ(RunAs(1, {"reg-get", hive, "Software\\Mine", "Color", "blue"}), Code(ERROR_FILE_NOT_FOUND))
            << hive;
    EXPECT_EQ(RunAs(1, {"reg-set", "HKCU", "Software\\Mine", "Color", "blue"}), Code(ERROR_SERVICE_NOT_ACTIVE));
    EXPECT_FALSE(syshost::HostRunning(root()));
}

// In fresh roots of the owner's alone, another user's reads of the machine's registry while the owner's
// first call makes the store and starts the host find a missing key not found, every time: never
// refused while the store is being made.
TEST_F(MultiUser, ReadsWhileTheOwnersFirstCallMakesTheStoreFindNothing) {
    ::chmod(root().c_str(), 0755);
    const fs::path signals = root() / "signals";  // where the other user says he reads
    fs::create_directory(signals);
    ASSERT_EQ(::chown(signals.c_str(), Uid(1), users_->Gid(1)), 0);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("fresh root " + std::to_string(round));
        const fs::path fresh = root() / ("fresh" + std::to_string(round));
        fs::create_directory(fresh);
        ASSERT_EQ(::chown(fresh.c_str(), Uid(0), users_->Gid(0)), 0);
        ASSERT_EQ(::chmod(fresh.c_str(), 0755), 0);
        testing_support::ScopedEnv inFresh("KAVIRA_ROOT", fresh.c_str());
        const fs::path stop = signals / ("stop" + std::to_string(round));
        const fs::path ready = signals / ("ready" + std::to_string(round));
        auto reader = StartAs(1, {"reg-poll", stop.string(), ready.string()});
        ASSERT_TRUE(Eventually([&] { return fs::exists(ready) || reader->Wait(0) != STILL_ACTIVE; }));
        EXPECT_EQ(RunAs(0, {"host-pid", (fresh / "pid").string()}), 0u);
        std::ofstream(stop).put('\n');
        EXPECT_EQ(reader->Wait(), 0u) << "a read while the store was made: " << HostLogText(fresh);
        syshost::StopHost(fresh);
    }
}

// A host killed under waiters in other processes: every blocked call comes back with an error, and
// the handles they hold are dead.
// The registry: every user reads the store directly, but its files are the root owner's alone, and
// writes of other users go through the host, which lets each change only what the API allows.
TEST_F(MultiUser, OnlyTheRegistrysChecksDecideWhoChangesIt) {
    ::chmod(root().c_str(), 0755);
    ASSERT_NE(platform::client::HostProcessId(), 0u) << "the host runs for the other users";
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\Svc", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    const char image[] = "/usr/bin/true";
    ASSERT_EQ(RegSetValueExA(key, "ImagePath", 0, REG_SZ, reinterpret_cast<const BYTE*>(image), sizeof image),
              ERROR_SUCCESS);
    RegCloseKey(key);
    for (const char* suffix : {"", "-wal", "-shm", "-seq"}) {
        struct stat info {};
        ASSERT_EQ(::stat((root() / ("registry.db" + std::string(suffix))).c_str(), &info), 0) << suffix;
        EXPECT_EQ(info.st_mode & 022, 0u) << "registry.db" << suffix << " is written by its owner only";
        EXPECT_EQ(RunAs(1, {"try-write", (root() / ("registry.db" + std::string(suffix))).string()}),
                  static_cast<DWORD>(EACCES))
            << suffix;
    }

    EXPECT_EQ(RunAs(1, {"reg-get", "HKLM", "SYSTEM\\Svc", "ImagePath", image}), 0u) << "others read directly";
    EXPECT_EQ(RunAs(1, {"reg-set", "HKLM", "SYSTEM\\Svc", "ImagePath", "/tmp/evil"}),
              Code(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RunAs(1, {"reg-set", "HKCU", "Software\\Mine", "Color", "blue"}), 0u)
        << "a user's own hive, through the host";
    EXPECT_EQ(RunAs(1, {"reg-get", "HKCU", "Software\\Mine", "Color", "blue"}), 0u);
    EXPECT_EQ(RunAs(0, {"reg-get", "HKCU", "Software\\Mine", "Color", "blue"}), Code(ERROR_FILE_NOT_FOUND))
        << "each user has a hive of their own";
    // Values of every size reach the host, larger ones than one message carries among them.
    for (const char* size : {"0", "32768", "32769", "300000", "3000000"})
        EXPECT_EQ(RunAs(1, {"reg-set-big", size, size}), 0u) << size << " bytes";

    // A user named in privileged_uids changes the machine through the host; the list counts only
    // while nobody but the root's owner may write it.
    std::ofstream(root() / "privileged_uids") << Uid(1) << "\n";
    EXPECT_EQ(RunAs(1, {"reg-set", "HKLM", "SYSTEM\\Svc", "Start", "2"}), 0u);
    ASSERT_EQ(::chmod((root() / "privileged_uids").c_str(), 0666), 0);
    EXPECT_EQ(RunAs(1, {"reg-set", "HKLM", "SYSTEM\\Svc", "Start", "3"}), Code(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(HostLogSays(root(), "privileged_uids ignored: other users may write it"))
        << "the host says why the list does not count";
    EXPECT_EQ(RunAs(1, {"reg-get", "HKLM", "SYSTEM\\Svc", "Start", "2"}), 0u);
}

// What another user may do with an object open to every user never exceeds what its access list
// gave the world, by the API or through the mapped memory.
TEST_F(MultiUser, OtherUsersGetOnlyTheRightsTheAccessListGaveTheWorld) {
    ::chmod(root().c_str(), 0755);
    testing_support::OneEntryAttributes waitOnly(SECURITY_WORLD_SID_AUTHORITY, SYNCHRONIZE);
    testing_support::OneEntryAttributes readOnly(SECURITY_WORLD_SID_AUTHORITY, FILE_MAP_READ);
    HANDLE event = CreateEventA(waitOnly.Get(), TRUE, FALSE, "waitonly_e");
    HANDLE mapping =
        CreateFileMappingA(INVALID_HANDLE_VALUE, readOnly.Get(), PAGE_READWRITE, 0, 4096, "readonly_f");
    ASSERT_TRUE(event && mapping);
    EXPECT_EQ(RunAs(1, {"open-event", "waitonly_e"}), 0u);
    EXPECT_EQ(RunAs(1, {"open-event-modify", "waitonly_e"}), Code(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RunAs(0, {"open-event-modify", "waitonly_e"}), Code(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RunAs(1, {"reopen-mapping", "readonly_f"}), 0u)
        << "FILE_MAP_READ never becomes a writable view, by the API or by opening the memory again";
    EXPECT_EQ(ChildProcess(kHelper, {"open-event-modify", "waitonly_e"}).Wait(), 0u) << "the creator's user";
}

// Another user's process may only read the state of objects open to every user: a held mutex's owner
// word cleared or an event set through the memory has no effect, and what its rights allow (taking and
// releasing the mutex, being woken by and taking an auto-reset event) it does through the host.
TEST_F(MultiUser, OtherUsersChangeSharedStateOnlyThroughTheHost) {
    ::chmod(root().c_str(), 0755);
    testing_support::OneEntryAttributes waitOnly(SECURITY_WORLD_SID_AUTHORITY, SYNCHRONIZE);
    testing_support::OneEntryAttributes setter(SECURITY_WORLD_SID_AUTHORITY, SYNCHRONIZE | EVENT_MODIFY_STATE);
    HANDLE mutex = CreateMutexA(waitOnly.Get(), TRUE, "held_m");
    HANDLE event = CreateEventA(waitOnly.Get(), FALSE, FALSE, "guard_e");
    HANDLE ready = CreateEventA(setter.Get(), FALSE, FALSE, "ready_e");
    ASSERT_TRUE(mutex && event && ready);

    EXPECT_EQ(RunAs(1, {"tamper", "held_m", "guard_e"}), 0u);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT) << "the event stays unset";
    ASSERT_TRUE(ReleaseMutex(mutex)) << "the mutex is still this thread's";

    EXPECT_EQ(RunAs(1, {"take-mutex", "held_m"}), 0u);
    EXPECT_EQ(WaitForSingleObject(mutex, 10000), WAIT_ABANDONED_0) << "the other process ended holding it";
    ASSERT_TRUE(ReleaseMutex(mutex));

    auto waiter = StartAs(1, {"wait-auto", "guard_e", "ready_e"});
    ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0) << "set by the other user through the host";
    ASSERT_TRUE(SetEvent(event));
    EXPECT_EQ(waiter->Wait(), 0u) << "a sleeper that may only read is woken, and takes the signal";
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
}

// Another user who may only wait on an every-user event reaches its word, and the host's life word,
// with futex calls, which need no more than reading them: moving this user's sleepers onto a word of
// its own, or waking them without end, hides neither the event's set nor the host's end from their
// waits (each ends within a slice), and the storm costs each sleeper a few wake-ups a second: some
// free ones at first, then none (a paced sleeper of this user sleeps on a wake count he cannot
// reach; a sleeper who may only read pauses, the pauses doubling up to half a second).
TEST_F(MultiUser, AnotherUsersFutexCallsHideNeitherASetNorTheHostsEnd) {
    ::chmod(root().c_str(), 0755);
    testing_support::OneEntryAttributes waitOnly(SECURITY_WORLD_SID_AUTHORITY, SYNCHRONIZE);
    testing_support::OneEntryAttributes setter(SECURITY_WORLD_SID_AUTHORITY, SYNCHRONIZE | EVENT_MODIFY_STATE);
    const fs::path stop = root() / "stop";
    struct Waiter {
        std::thread thread;
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        DWORD result = 0;
        DWORD error = 0;
        std::chrono::steady_clock::time_point ended;
    };
    for (const char* how : {"requeue", "wake", "wake-counts"}) {
        for (const bool hostDies : {false, true}) {
            SCOPED_TRACE(std::string(how) + (hostDies ? ", then the host dies" : ", then the event is set"));
            fs::remove(stop);
            HANDLE event = CreateEventA(waitOnly.Get(), TRUE, FALSE, "watched_e");
            HANDLE ready = CreateEventA(setter.Get(), FALSE, FALSE, "attack_ready_e");
            HANDLE own = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            ASSERT_TRUE(event && ready && own);
            // Waits for the event alone, and beside an event of this process's own.
            std::array<Waiter, 4> waiters;
            for (std::size_t i = 0; i < waiters.size(); ++i)
                waiters[i].thread = std::thread([&, i] {
                    Waiter& w = waiters[i];
                    w.tid = static_cast<pid_t>(::gettid());
                    HANDLE both[] = {event, own};
                    w.result = i % 2 == 0 ? WaitForSingleObject(event, 15000)
                                          : WaitForMultipleObjects(2, both, FALSE, 15000);
                    w.error = GetLastError();
                    w.ended = std::chrono::steady_clock::now();
                    w.done = true;
                });
            auto attacker = StartAs(1, {"futex-attack", "watched_e", how, "attack_ready_e"});
            EXPECT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0) << "the attack began";
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            std::array<std::uint64_t, 4> before{};
            for (std::size_t i = 0; i < waiters.size(); ++i) before[i] = testing_support::ActivityOf(waiters[i].tid).wakes;
            constexpr int kSeconds = 3;
            std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
            // Counted whatever part of the pacing the span saw: the free wakes, two for each of the
            // ten doubling pauses, then two for each half-second pause, and two for slack.
            constexpr std::uint64_t kBound = syshost::WakePacer::kFreeWakes + 2 * 10 + 2 * (2 * kSeconds + 1) + 2;
            for (std::size_t i = 0; i < waiters.size(); ++i) {
                EXPECT_FALSE(waiters[i].done) << "waiter " << i << " ended before its event was set";
                EXPECT_LE(testing_support::ActivityOf(waiters[i].tid).wakes - before[i], kBound)
                    << "waiter " << i << " woke without bound";
            }
            const auto end = std::chrono::steady_clock::now();
            if (hostDies) {
                EXPECT_EQ(::kill(static_cast<pid_t>(platform::client::HostProcessId()), SIGKILL), 0);
            } else {
                EXPECT_TRUE(SetEvent(event));
            }
            for (auto& w : waiters) w.thread.join();
            std::ofstream(stop) << "";
            EXPECT_EQ(attacker->Wait(), 0u) << "the attack ran";
            for (std::size_t i = 0; i < waiters.size(); ++i) {
                if (hostDies) {
                    EXPECT_EQ(waiters[i].result, WAIT_FAILED) << "waiter " << i;
                    EXPECT_EQ(waiters[i].error, static_cast<DWORD>(ERROR_INVALID_HANDLE)) << "waiter " << i;
                } else {
                    EXPECT_EQ(waiters[i].result, WAIT_OBJECT_0) << "waiter " << i;
                }
                EXPECT_LT(waiters[i].ended - end, std::chrono::seconds(3)) << "waiter " << i << " ended late";
            }
            if (hostDies) {
                ASSERT_TRUE(Eventually([&] { return !syshost::HostRunning(root()); }));
            } else {
                CloseHandle(event);
                CloseHandle(ready);
                CloseHandle(own);
            }
        }
    }
}

// Another user's loop of futex calls on an every-user event, against ten threads that wait on it for
// ever, ten that wait 100 ms at a time in a loop and ten that wait 1,000 ms at a time: wakes of its
// word, wakes of its word and of the wake count he reaches, and requeues of both. Once paced, each
// ten are switched in at most 40 times a second more than without the storm (their own idle count,
// taken just before in the same run), however their waits begin and end; and a set of the event in
// the storm reaches every one of them within 50 ms of the time a set takes to reach as many sleepers
// without a storm (the machine's load alone, measured in the same run).
TEST_F(MultiUser, AnotherUsersWakeStormCostsPacedWaitsLittleAndDelaysNoSet) {
    ::chmod(root().c_str(), 0755);
    testing_support::OneEntryAttributes waitOnly(SECURITY_WORLD_SID_AUTHORITY, SYNCHRONIZE);
    testing_support::OneEntryAttributes setter(SECURITY_WORLD_SID_AUTHORITY, SYNCHRONIZE | EVENT_MODIFY_STATE);
    struct Kind {
        const char* name;
        DWORD milliseconds;
    };
    constexpr Kind kKinds[] = {{"waits for ever", INFINITE}, {"100 ms waits", 100}, {"1,000 ms waits", 1000}};
    constexpr std::size_t kThreads = 10;
    struct Sleeper {
        std::thread thread;
        std::atomic<pid_t> tid{0};
        DWORD result = WAIT_FAILED;
        std::int64_t sawSet = 0;
    };
    // How late a set reaches as many sleepers of the same kinds without a storm: the machine's load
    // alone, which the storm's delay is judged beside.
    std::int64_t unstormed = 0;
    {
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        std::vector<std::thread> threads;
        std::vector<std::int64_t> seen(std::size(kKinds) * kThreads, 0);
        std::atomic<std::size_t> waiting{0};
        for (std::size_t i = 0; i < seen.size(); ++i)
            threads.emplace_back([&, i, ms = kKinds[i / kThreads].milliseconds] {
                ++waiting;
                while (WaitForSingleObject(event, ms) == WAIT_TIMEOUT) {
                }
                seen[i] = syshost::MonotonicNowNs();
            });
        ASSERT_TRUE(Eventually([&] { return waiting.load() == seen.size(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const std::int64_t set = syshost::MonotonicNowNs();
        EXPECT_TRUE(SetEvent(event));
        for (std::thread& thread : threads) thread.join();
        for (const std::int64_t at : seen) unstormed = std::max(unstormed, at - set);
        CloseHandle(event);
        std::printf("    without a storm the set reached the last sleeper after %.1f ms\n", unstormed / 1e6);
    }
    for (const char* how : {"wake", "wake-counts", "requeue-counts"}) {
        SCOPED_TRACE(how);
        HANDLE event = CreateEventA(waitOnly.Get(), TRUE, FALSE, "storm_e");
        HANDLE ready = CreateEventA(setter.Get(), FALSE, FALSE, "storm_ready_e");
        ASSERT_TRUE(event && ready);
        std::array<std::array<Sleeper, kThreads>, std::size(kKinds)> sleepers;
        for (std::size_t k = 0; k < std::size(kKinds); ++k)
            for (Sleeper& s : sleepers[k])
                s.thread = std::thread([&s, event, ms = kKinds[k].milliseconds] {
                    s.tid = static_cast<pid_t>(::gettid());
                    do s.result = WaitForSingleObject(event, ms);
                    while (s.result == WAIT_TIMEOUT);
                    s.sawSet = syshost::MonotonicNowNs();
                });
        const auto switches = [&](std::size_t k) {
            std::uint64_t sum = 0;
            for (const Sleeper& s : sleepers[k]) sum += testing_support::ActivityOf(s.tid).wakes;
            return sum;
        };
        const auto switchesOver = [&](std::chrono::milliseconds span) {
            std::array<std::uint64_t, std::size(kKinds)> before{}, counted{};
            for (std::size_t k = 0; k < std::size(kKinds); ++k) before[k] = switches(k);
            std::this_thread::sleep_for(span);
            for (std::size_t k = 0; k < std::size(kKinds); ++k) counted[k] = switches(k) - before[k];
            return counted;
        };
        ASSERT_TRUE(Eventually([&] {
            for (const auto& kind : sleepers)
                for (const Sleeper& s : kind)
                    if (s.tid == 0) return false;
            return true;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        constexpr auto kSpan = std::chrono::seconds(2);
        const auto idle = switchesOver(kSpan);

        const fs::path stop = root() / "stop";
        fs::remove(stop);
        auto attacker = StartAs(1, {"futex-attack", "storm_e", how, "storm_ready_e"});
        EXPECT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0) << "the storm began";
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // each sleeper is paced within its first wait
        const auto storm = switchesOver(kSpan);
        for (std::size_t k = 0; k < std::size(kKinds); ++k) {
            EXPECT_LE(storm[k], idle[k] + 40 * kSpan.count())
                << kKinds[k].name << ": " << storm[k] << " switch-ins in the storm, " << idle[k] << " without";
            std::printf("    %s, %s: %llu switch-ins in %llds of the storm, %llu without\n", how, kKinds[k].name,
                        static_cast<unsigned long long>(storm[k]), static_cast<long long>(kSpan.count()),
                        static_cast<unsigned long long>(idle[k]));
        }

        const std::int64_t set = syshost::MonotonicNowNs();
        EXPECT_TRUE(SetEvent(event));
        for (auto& kind : sleepers)
            for (Sleeper& s : kind) s.thread.join();
        std::ofstream(stop) << "";
        EXPECT_EQ(attacker->Wait(), 0u) << "the storm ran";
        std::int64_t latest = 0;
        for (std::size_t k = 0; k < std::size(kKinds); ++k)
            for (std::size_t i = 0; i < kThreads; ++i) {
                const Sleeper& s = sleepers[k][i];
                EXPECT_EQ(s.result, WAIT_OBJECT_0) << kKinds[k].name << ", thread " << i;
                EXPECT_LT(s.sawSet - set, 50'000'000 + unstormed)
                    << kKinds[k].name << ", thread " << i << ": the set was seen " << (s.sawSet - set) / 1'000'000
                    << " ms late, " << unstormed / 1'000'000 << " ms without a storm";
                latest = std::max(latest, s.sawSet - set);
            }
        std::printf("    %s: the set reached the last sleeper after %.1f ms\n", how, latest / 1e6);
        CloseHandle(event);
        CloseHandle(ready);
    }
}

// One user at a limit gets Windows' quota error; the others go on, and the host answers at once.
TEST_F(MultiUser, EachUserHasLimitsInTheHost) {
    ::chmod(root().c_str(), 0755);
    testing_support::ScopedEnv objects("KAVIRA_SYSHOST_MAX_OBJECTS", "60");
    testing_support::ScopedEnv handles("KAVIRA_SYSHOST_MAX_HANDLES", "100");
    testing_support::ScopedEnv descriptors("KAVIRA_SYSHOST_MAX_DESCRIPTORS", "20");
    testing_support::OneEntryAttributes world(SECURITY_WORLD_SID_AUTHORITY);
    HANDLE shared = CreateEventA(world.Get(), TRUE, FALSE, "shared_e");
    ASSERT_NE(shared, nullptr) << "the host starts with the limits";

    auto hog = StartAs(1, {"fill", "events", "1000", "hog"});
    EXPECT_EQ(hog->Wait(), Code(ERROR_NOT_ENOUGH_QUOTA)) << "objects";
    EXPECT_EQ(RunAs(1, {"fill", "mappings", "1000", "hog"}), Code(ERROR_NOT_ENOUGH_QUOTA)) << "descriptors";
    EXPECT_EQ(RunAs(1, {"fill", "opens", "1000", "shared_e"}), Code(ERROR_NOT_ENOUGH_QUOTA)) << "handles";
    EXPECT_EQ(RunAs(0, {"fill", "events", "50", "other"}), 2u) << "another user is not held back";
    EXPECT_EQ(RunAs(0, {"fill", "mappings", "10", "other"}), 2u);
    HANDLE mine = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_NE(mine, nullptr) << "nor is the root's owner";
    platform::client::HostCounts counts{};
    EXPECT_TRUE(platform::client::QueryHostCounts(counts));
}

// The number of threads of a process.
std::size_t ThreadsOf(std::uint32_t pid) {
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        ++count;
    return count;
}

// Smart-card and device channels count as descriptors of their user: at its limit the user is refused
// with ERROR_NOT_ENOUGH_QUOTA while the others go on, and idle channels hold no thread of the host.
TEST_F(MultiUser, ChannelsCountAgainstTheUsersLimitAndIdleOnesHoldNoHostThread) {
    HANDLE ready = StartHostWithDescriptorLimit("40", "channels_ready");
    ASSERT_NE(ready, nullptr) << "the host starts with the limit";
    ASSERT_EQ(ChildProcess(kHelper, {"host-pid", (root() / "host.pid").string()}).Wait(), 0u);
    std::uint32_t host = ReadPid(root() / "host.pid");
    ASSERT_NE(host, 0u);
    for (const char* kind : {"scard-channels", "device-channels"}) {
        SCOPED_TRACE(kind);
        std::size_t before = ThreadsOf(host);
        auto holder = StartAs(1, {"fill", kind, "30", "channels_ready"});
        ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0) << "thirty channels within the limit";
        EXPECT_LT(ThreadsOf(host), before + 5) << "idle channels hold threads of the host";
        EXPECT_EQ(RunAs(1, {"fill", kind, "1000", "-"}), Code(ERROR_NOT_ENOUGH_QUOTA)) << "past the user's limit";
        EXPECT_EQ(RunAs(0, {"fill", kind, "30", "-"}), 2u) << "another user goes on";
        holder->Kill();
        EXPECT_TRUE(Eventually([&] { return RunAs(1, {"fill", kind, "30", "-"}) == 2u; }))
            << "the channels went with their process";
    }
    EXPECT_TRUE(HostLogSays(root(), "uid " + std::to_string(Uid(1)) + " reached its limit of descriptors"));
}

// A user at the connection limit has the next one closed by the host; other users connect all the
// while, and the user connects again once its connections are gone.
TEST_F(MultiUser, AUserAtItsConnectionLimitIsRefusedAndTheOthersAreServed) {
    HANDLE ready = StartHostWithDescriptorLimit("12", "hog_ready");
    ASSERT_NE(ready, nullptr) << "the host starts with the limit";
    auto hog = StartAs(1, {"hog-connections", "hog_ready"});
    ASSERT_EQ(WaitForSingleObject(ready, 20000), WAIT_OBJECT_0) << "a connection over the limit was closed";
    EXPECT_NE(RunAs(1, {"host-pid", "/dev/null"}), 0u) << "the user at its limit gets no more";
    EXPECT_EQ(RunAs(0, {"host-pid", "/dev/null"}), 0u) << "another user is served";
    EXPECT_NE(CreateEventA(nullptr, TRUE, FALSE, nullptr), nullptr) << "and so is the root's owner";
    hog->Kill();
    EXPECT_TRUE(Eventually([&] { return RunAs(1, {"host-pid", "/dev/null"}) == 0u; }))
        << "the user's connections went with its process";
    EXPECT_NE(HostLogText(root()).find("uid " + std::to_string(Uid(1)) + " reached its limit of descriptors"),
              std::string::npos);
}

// Another user's connections, one after another, leave a bounded number of lines in the host's log,
// all they cause together: requests before a hello (each closes its connection), and processes that
// say hello, make an event and go (each end closes a handle). His lines come in a burst of 20 and then
// one a second whatever he does, so that no length of such a loop pushes the host's own lines out (at
// that rate six minutes of it write under 400 lines, the log rotates at 16 MB); a few seconds of it
// show the rate.
TEST_F(MultiUser, AnotherUsersConnectionsLeaveTheHostsLogLinesInPlace) {
    GiveRoot(0, 0755);
    ASSERT_EQ(RunAs(0, {"host-pid", "/dev/null"}), 0u);
    ASSERT_TRUE(HostLogSays(root(), "syshost listening in"));
    const std::string firstLine = HostLogText(root()).substr(0, HostLogText(root()).find('\n'));
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(RunAs(1, {"before-hello", "1000"}), 0u) << "each connection is closed at its first request";
    ASSERT_EQ(RunAs(1, {"hello-open-close", "6"}), 0u);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    const std::string log = HostLogText(root());
    auto count = [&](const std::string& text) {
        std::size_t lines = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++lines;
        return lines;
    };
    const std::size_t written = count("before hello; dropped") + count("gone: 1 handles closed");
    EXPECT_GE(count("gone: 1 handles closed"), 1u);
    EXPECT_LE(written, 20u + static_cast<std::size_t>(seconds) + 2) << "a burst, then one a second";
    EXPECT_NE(log.find("more lines of uid " + std::to_string(Uid(1)) + " left out before it)"), std::string::npos)
        << "the lines left out are counted";
    EXPECT_EQ(log.substr(0, log.find('\n')), firstLine) << "the owner's first line stays";
    EXPECT_FALSE(fs::exists(root() / "log" / "syshost.001.log")) << "nothing was rotated out";
    EXPECT_EQ(RunAs(1, {"host-pid", "/dev/null"}), 0u) << "the user is served still";
}

// Whether the process's main thread sleeps.
bool Sleeping(DWORD pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

using HostDeath = testing_support::TempRootTest;
using HostDescriptors = testing_support::TempRootTest;

// A host out of descriptors closes the connections it cannot take (never leaving them waiting, nor
// spinning on them), goes on serving the connections it has, and takes new ones once it has room.
TEST_F(HostDescriptors, AHostOutOfDescriptorsRefusesNewConnectionsAndServesTheOthers) {
    ASSERT_EQ(ChildProcess(kHelper, {"start-host-limited", "64"}).Wait(), 0u);
    ASSERT_NE(CreateEventA(nullptr, TRUE, FALSE, "before_e"), nullptr);
    std::vector<platform::UniqueFd> held;
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i) {
        platform::UniqueFd fd = syshost::ConnectOrStart(root());
        ASSERT_TRUE(fd);
        timeval limit{20, 0};
        ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        syshost::MessageWriter hello(syshost::Request::Hello);
        hello.PutU32(syshost::kProtocolVersion).PutU32(0).PutU32(static_cast<std::uint32_t>(syshost::Role::Control));
        syshost::ReceivedMessage answer;
        ASSERT_TRUE(syshost::SendMessage(fd.Get(), hello.Bytes()) || errno == EPIPE || errno == ECONNRESET);
        syshost::ReceiveResult result = syshost::ReceiveMessage(fd.Get(), answer);
        ASSERT_NE(result, syshost::ReceiveResult::Again) << "a connection the host cannot take is closed at once";
        if (result == syshost::ReceiveResult::Ok)
            held.push_back(std::move(fd));
        else
            refused = true;
    }
    ASSERT_TRUE(refused) << "the host ran out of descriptors";
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, "before_e");
    ASSERT_NE(event, nullptr) << "a connection it has is served";
    EXPECT_TRUE(SetEvent(event));
    EXPECT_NE(HostLogText(root()).find("out of descriptors"), std::string::npos);
    held.clear();
    EXPECT_TRUE(Eventually([&] { return ChildProcess(kHelper, {"host-pid", "/dev/null"}).Wait() == 0u; }))
        << "new connections are taken once there is room";
}

// Whether process `pid` has said it is ready (helper's file ready.<pid>) and sleeps.
bool ReadyAndAsleep(const fs::path& root, DWORD pid) {
    return Eventually([&] { return fs::exists(root / ("ready." + std::to_string(pid))) && Sleeping(pid); });
}

TEST_F(HostDeath, ReleasesEveryBlockedCallerInOtherProcesses) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "dead_e");
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "dead_m");
    ASSERT_TRUE(event && mutex);
    std::vector<std::pair<std::unique_ptr<ChildProcess>, DWORD>> waiters;
    // Two on the event and one on the mutex: the kernel wakes one sleeper at the host's end, who
    // wakes the others.
    for (int i = 0; i < 2; ++i)
        waiters.emplace_back(
            std::make_unique<ChildProcess>(kHelper, std::vector<std::string>{"wait-event-host-dies", "dead_e"}),
            Code(ERROR_INVALID_HANDLE));
    waiters.emplace_back(
        std::make_unique<ChildProcess>(kHelper, std::vector<std::string>{"wait-mutex", "dead_m"}),
        Code(ERROR_INVALID_HANDLE));
    const std::size_t onObjects = 3;  // the first waiters sleep on events and mutexes
    const std::size_t pipeServer = waiters.size();  // this one for a pipe's client
    waiters.emplace_back(std::make_unique<ChildProcess>(
                             kHelper, std::vector<std::string>{"pipe-connect", "\\\\.\\pipe\\dead_p1"}),
                         Code(ERROR_INVALID_HANDLE));
    const std::size_t pipeReader = waiters.size();  // and this one for its pipe's bytes
    waiters.emplace_back(std::make_unique<ChildProcess>(
                             kHelper, std::vector<std::string>{"pipe-read-own", "\\\\.\\pipe\\dead_p2"}),
                         Code(ERROR_BROKEN_PIPE));
    // A process that was not blocked learns nothing until it uses its handles: they are dead then.
    waiters.emplace_back(std::make_unique<ChildProcess>(
                             kHelper, std::vector<std::string>{"use-after-host-dies", "\\\\.\\pipe\\dead_p3"}),
                         0u);
    // Every waiter holds its handles (and says so) before the host is killed.
    ASSERT_TRUE(Eventually([&] {
        std::size_t ready = 0;
        for (const auto& entry : fs::directory_iterator(root()))
            ready += entry.path().filename().string().rfind("ready.", 0) == 0 ? 1 : 0;
        return ready == waiters.size();
    }));
    // ... and is in its blocking call: a waiter says ready just before it, and under load the host
    // could die before the call began (the call then finds its handles dead, not broken).
    ASSERT_TRUE(Eventually([&] {
        for (const auto& [waiter, expected] : waiters)
            if (!Sleeping(waiter->Pid())) return false;
        return true;
    }));
    // While the host lives they sleep through, on objects and on the pipe alike: at most the end of a
    // slice (a second) wakes a wait on shared words to look at them again.
    std::vector<std::size_t> sleepers;
    for (std::size_t i = 0; i < onObjects; ++i) sleepers.push_back(i);
    sleepers.push_back(pipeServer);
    sleepers.push_back(pipeReader);
    std::vector<std::uint64_t> before;
    for (std::size_t i : sleepers) before.push_back(testing_support::WakesOf(static_cast<pid_t>(waiters[i].first->Pid())));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    for (std::size_t n = 0; n < sleepers.size(); ++n)
        EXPECT_LE(testing_support::WakesOf(static_cast<pid_t>(waiters[sleepers[n]].first->Pid())) - before[n], 2u)
            << "waiter " << sleepers[n] << " woke while the host lived";
    std::uint32_t host = platform::client::HostProcessId();
    ASSERT_EQ(::kill(static_cast<pid_t>(host), SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return !syshost::HostRunning(root()); }));
    std::ofstream(root() / "go") << "";
    for (auto& [waiter, expected] : waiters) EXPECT_EQ(waiter->Wait(), expected);
    EXPECT_EQ(WaitForSingleObject(event, 5000), WAIT_FAILED) << "this process's own wait, too";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << "an old handle after the host's death";
}

// The host's end reaches every wait of every process whatever the others do just then: here the
// first waiter's event is set as the host is killed, and that waiter runs late (on one processor with
// a busy thread, at the least priority), so that its wait ends by its event after the host's end.
TEST_F(HostDeath, EveryWaitEndsThoughAnotherEndsByItsObjectAsTheHostDies) {
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int processor = CPU_SETSIZE - 1;
    while (processor > 0 && !CPU_ISSET(processor, &allowed)) --processor;
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        HANDLE late = CreateEventA(nullptr, TRUE, FALSE, "late_e");
        ASSERT_NE(late, nullptr);
        ASSERT_NE(CreateEventA(nullptr, TRUE, FALSE, "dead_e"), nullptr);
        // The late waiter sleeps first, beyond the first sleep of its wait; then the others.
        ChildProcess first(kHelper, {"wait-event-late", "late_e", std::to_string(processor)});
        ASSERT_TRUE(ReadyAndAsleep(root(), first.Pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::vector<std::unique_ptr<ChildProcess>> others;
        for (int i = 0; i < 3; ++i)
            others.push_back(std::make_unique<ChildProcess>(kHelper, std::vector<std::string>{"wait-event-host-dies", "dead_e"}));
        for (const auto& other : others) ASSERT_TRUE(ReadyAndAsleep(root(), other->Pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        std::atomic<bool> spin{true};
        std::thread busy([&] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(processor, &one);
            ::pthread_setaffinity_np(::pthread_self(), sizeof one, &one);
            while (spin.load(std::memory_order_relaxed)) {
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(SetEvent(late));
        EXPECT_EQ(::kill(static_cast<pid_t>(platform::client::HostProcessId()), SIGKILL), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        spin = false;
        busy.join();
        const auto killed = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < others.size(); ++i)
            EXPECT_EQ(others[i]->Wait(3000), Code(ERROR_INVALID_HANDLE)) << "waiter " << i << " slept on";
        EXPECT_LT(std::chrono::steady_clock::now() - killed, std::chrono::seconds(3));
        EXPECT_EQ(first.Wait(), 0u);
        ASSERT_TRUE(Eventually([&] { return !syshost::HostRunning(root()); }));
    }
}

}  // namespace
