// Eight processes write and read the same registry keys at once: every value each of them wrote
// is there afterwards, with its data, and no one saw a value half-written.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/host/syshost_admin.h"
#include "platform/client/processes/process.h"
#include "platform/registry/registry.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/temp_root.h"

namespace {

constexpr int kProcesses = 8;
constexpr int kRounds = 250;

class RegistryRaceTest : public testing_support::TempRootTest {};

TEST_F(RegistryRaceTest, EightProcessesLoseNothing) {
    std::vector<std::unique_ptr<testing_support::ChildProcess>> workers;
    for (int i = 0; i < kProcesses; ++i) {
        workers.push_back(std::make_unique<testing_support::ChildProcess>(
            "registry_race_worker", std::vector<std::string>{std::to_string(i), std::to_string(kRounds)}));
        ASSERT_TRUE(workers.back()->Started());
    }
    for (auto& worker : workers) EXPECT_EQ(worker->Wait(120000), 0u);

    int found = 0;
    for (int k = 0; k < 4; ++k) {
        HKEY key = nullptr;
        const std::string path = "Software\\Race\\K" + std::to_string(k);
        ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
        for (int p = 0; p < kProcesses; ++p) {
            for (int round = k; round < kRounds; round += 4) {
                const std::string name = "p" + std::to_string(p) + "_" + std::to_string(round);
                DWORD value = 0, size = sizeof value;
                ASSERT_EQ(RegQueryValueExA(key, name.c_str(), nullptr, nullptr,
                                           reinterpret_cast<BYTE*>(&value), &size),
                          ERROR_SUCCESS)
                    << path << " " << name;
                EXPECT_EQ(value, static_cast<DWORD>(round));
                ++found;
            }
        }
        DWORD values = 0;
        ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values,
                                   nullptr, nullptr, nullptr, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(values, static_cast<DWORD>(kProcesses * ((kRounds - k + 3) / 4)));
        RegCloseKey(key);
    }
    EXPECT_EQ(found, kProcesses * kRounds);
}

// Programs whose threads each open their own connection beside a steady reader, while short-lived
// programs open the store and end beside them, round after round: nobody dies of a signal (an index
// reset under a running program), every value written is there and the store is whole.
TEST_F(RegistryRaceTest, NewThreadsAndShortLivedProgramsLeaveTheStoreWhole) {
    constexpr int kThreadWorkers = 3;
    constexpr int kThreadRounds = 150;
    std::vector<std::unique_ptr<testing_support::ChildProcess>> workers;
    for (int i = 0; i < kThreadWorkers; ++i) {
        workers.push_back(std::make_unique<testing_support::ChildProcess>(
            "registry_race_worker",
            std::vector<std::string>{"--threads", std::to_string(i), std::to_string(kThreadRounds)}));
        ASSERT_TRUE(workers.back()->Started());
    }
    // Short-lived programs until the workers are done, two at a time.
    int shortLived = 0;
    auto running = [&] {
        for (auto& worker : workers)
            if (worker->Wait(0) == STILL_ACTIVE) return true;
        return false;
    };
    while (running() && shortLived < 2000) {
        testing_support::ChildProcess a("registry_race_worker", {"--once"});
        testing_support::ChildProcess b("registry_race_worker", {"--once"});
        EXPECT_EQ(a.Wait(20000), 0u);
        EXPECT_EQ(b.Wait(20000), 0u);
        shortLived += 2;
    }
    for (int i = 0; i < kThreadWorkers; ++i) EXPECT_EQ(workers[i]->Wait(60000), 0u) << "worker " << i;
    EXPECT_GT(shortLived, 0);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Threads", 0, KEY_READ, &key), ERROR_SUCCESS);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                               nullptr, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(values, static_cast<DWORD>(kThreadWorkers * (kThreadRounds + 1)));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((root() / "registry.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* check = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(check), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(check, 0)), "ok");
    sqlite3_finalize(check);
    sqlite3_close(db);
}

// A store left open to every writer (as older ones were) is closed to them by its owner's next
// program, without that program opening the files beside the store's own connections.
TEST_F(RegistryRaceTest, AStoreOpenToAllIsClosedByItsOwnersNextProgram) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Threads", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    const std::vector<std::string> files = {"registry.db", "registry.db-wal", "registry.db-shm"};
    for (const auto& file : files) ASSERT_EQ(::chmod((root() / file).c_str(), 0666), 0) << file;
    testing_support::ChildProcess next("registry_race_worker", {"--once"});
    EXPECT_EQ(next.Wait(20000), 0u);
    for (const auto& file : files) {
        struct stat info {};
        ASSERT_EQ(::stat((root() / file).c_str(), &info), 0) << file;
        EXPECT_EQ(info.st_mode & 0777, 0644u) << file;
    }
}

// The machine's service (root) makes the store and runs the root's host; an ordinary user's program
// then writes its own tree in it (through the host), reads the machine's and is refused the
// machine's writes.
TEST_F(RegistryRaceTest, UsersShareTheStoreTheServiceMade) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the service and a user";
    ::chmod(root().c_str(), 0755);
    ASSERT_NE(platform::client::HostProcessId(), 0u);
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\VARNOX", 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const DWORD seven = 7;
    ASSERT_EQ(RegSetValueExA(key, "Service", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&seven), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);

    testing_support::ChildProcess user("registry_race_worker", {"--user-check", "65534"});
    ASSERT_TRUE(user.Started());
    EXPECT_EQ(user.Wait(60000), 0u);
}

// A user's program reads the store while none of the owner's programs has it open; then the owner's
// next program attaches (the engine renews its shared index when it finds nobody attached) and
// writes. The reader goes on reading through the same connection: the new value, and no fault from
// an index that shrank under its view.
TEST_F(RegistryRaceTest, AReaderOutlivesTheOwnersNextAttach) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the owner and a user";
    ::chmod(root().c_str(), 0755);
    const std::filesystem::path folder = root() / "signals";
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 01777);
    auto write = [](DWORD value) {
        testing_support::ChildProcess owner("registry_race_worker", {"--set-shm", std::to_string(value)});
        return owner.Wait(60000);
    };
    ASSERT_EQ(write(1), 0u);
    testing_support::ChildProcess reader("registry_race_worker", {"--reader", "65534", folder.string()});
    ASSERT_TRUE(reader.Started());
    ASSERT_TRUE(testing_support::Eventually(
        [&] { return std::filesystem::exists(folder / "read") || reader.Wait(0) != STILL_ACTIVE; }));
    ASSERT_EQ(reader.Wait(0), STILL_ACTIVE) << "the reader's first read";
    ASSERT_EQ(write(2), 0u);
    std::ofstream(folder / "go") << "1\n";
    EXPECT_EQ(reader.Wait(60000), 0u);
}

}  // namespace
