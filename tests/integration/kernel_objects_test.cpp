/*
 * Checks that named events, mutexes, file mappings and process handles behave as on Windows when
 * separate processes share them. Each test makes or opens objects through the client calls in its
 * own process, starts a helper program that acts on the same names, and compares both sides. Where
 * a helper must first have made its objects, an event called ready tells the test so, and nothing
 * is opened or counted before that. What a process leaves behind when it is killed is judged from
 * the host's own counts or from the result of a wait.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/base/error.h"
#include "platform/base/security.h"
#include "platform/client/host/syshost_admin.h"
#include "platform/client/objects/file_mapping.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "testing/child_process.h"
#include "testing/one_entry_attributes.h"
#include "testing/temp_root.h"

namespace {

using testing_support::ChildProcess;
using testing_support::OneEntryAttributes;
using KernelObjectsAcrossProcesses = testing_support::TempRootTest;
// The first words after the program name choose what the helper does. Its exit code carries the
// outcome, 0 for a successful open and otherwise the Win32 error, so the tests compare Wait()
// directly with error constants.
const char* kHelper = "syshost_test_helper";

TEST_F(KernelObjectsAcrossProcesses, EventSetInOneProcessWakesAnother) {
    // Both events are auto-reset and start unset, so each successful wait uses up one set. With a
    // manual-reset pong, the first answer would stay set and the remaining rounds would pass
    // without the helper.
    HANDLE ping = CreateEventA(nullptr, FALSE, FALSE, "ping");
    HANDLE pong = CreateEventA(nullptr, FALSE, FALSE, "pong");
    // The helper's count must match the loop below: it answers 200 times and then ends with 0.
    ChildProcess echo(kHelper, {"echo-events", "ping", "pong", "200"});
    ASSERT_TRUE(echo.Started());
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(SetEvent(ping));
        ASSERT_EQ(WaitForSingleObject(pong, 10000), WAIT_OBJECT_0) << "round " << i;
    }
    EXPECT_EQ(echo.Wait(), 0u);
    CloseHandle(ping);
    CloseHandle(pong);
}

TEST_F(KernelObjectsAcrossProcesses, WaitForAnyOverANamedAndAnUnnamedEvent) {
    HANDLE named = CreateEventA(nullptr, TRUE, FALSE, "Global\\XX_PCSC_SERVICE_STARTED");
    ChildProcess waiter(kHelper, {"wait-any", "XX_PCSC_SERVICE_STARTED"});
    // Gives the helper time to reach its wait, so that the set below wakes a sleeper.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(waiter.Wait(0), STILL_ACTIVE) << "nothing is set yet";
    SetEvent(named);
    EXPECT_EQ(waiter.Wait(), 10u) << "woken by the named event, index 0";
    CloseHandle(named);
}

TEST_F(KernelObjectsAcrossProcesses, MutexOfAKilledProcessIsAbandoned) {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "ready");
    ChildProcess holder(kHelper, {"hold-mutex", "MTX_CTDATA_USB01", "ready"});
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, "MTX_CTDATA_USB01");
    ASSERT_NE(mutex, nullptr);
    // A zero timeout only asks: the wait fails at once and leaves the ownership with the helper.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_TIMEOUT) << "another process holds it";
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);

    // The kill comes from a second thread, 50 ms late, because this thread has to be asleep in the
    // wait when the owner dies.
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        holder.Kill();
    });
    EXPECT_EQ(WaitForSingleObject(mutex, 10000), WAIT_ABANDONED_0) << "a sleeping waiter gets it abandoned";
    killer.join();
    // The abandoned acquisition still made this thread the owner; the usual releases clear it.
    EXPECT_TRUE(ReleaseMutex(mutex));
    // The one acquisition was paid back by the release above, so further releases must fail and
    // must not push the count below zero, which would spoil the next wait.
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "free again, no longer abandoned";
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    CloseHandle(ready);
}

TEST_F(KernelObjectsAcrossProcesses, MappingIsSharedAndFreedAfterTheLastHandleOrView) {
    HANDLE mapping = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4176,
                                        "Local\\VRNX_ZKA_INFO__Reader 1");
    ASSERT_NE(mapping, nullptr);
    // A length of 0 maps the whole block, here 4176 bytes.
    auto* view = static_cast<char*>(MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(view, nullptr);
    for (int i = 0; i < 4176; ++i) ASSERT_EQ(view[i], 0) << "zero-filled at " << i;

    ChildProcess writer(kHelper, {"write-mapping", "Local\\VRNX_ZKA_INFO__Reader 1", "card data"});
    EXPECT_EQ(writer.Wait(), 0u);
    EXPECT_STREQ(view, "card data");

    // The view alone keeps the mapping alive; it goes with the view.
    CloseHandle(mapping);
    // This helper's own handle ends with its process, so it does not keep the name alive for the
    // next check.
    EXPECT_EQ(ChildProcess(kHelper, {"open-mapping", "Local\\VRNX_ZKA_INFO__Reader 1"}).Wait(), 0u);
    UnmapViewOfFile(view);
    EXPECT_EQ(ChildProcess(kHelper, {"open-mapping", "Local\\VRNX_ZKA_INFO__Reader 1"}).Wait(),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenFileMappingA(FILE_MAP_READ, FALSE, "Local\\VRNX_ZKA_INFO__Reader 1"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(KernelObjectsAcrossProcesses, ObjectsOfACrashedProcessGoWithIt) {
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "ready");
    ChildProcess holder(kHelper, {"hold-objects", "crash", "20", "ready"});
    ASSERT_EQ(WaitForSingleObject(ready, 10000), WAIT_OBJECT_0);
    platform::client::HostCounts counts;
    ASSERT_TRUE(platform::client::QueryHostCounts(counts));
    // 61 is the shared ready event, counted once although both processes hold it, plus 60 for the
    // 20 numbers the helper was given, three for each.
    EXPECT_EQ(counts.objects, 61u);
    EXPECT_EQ(counts.processes, 2u);
    // Taken while the holder still lives, this handle must keep one of its objects past the kill.
    HANDLE kept = OpenEventA(SYNCHRONIZE, FALSE, "crash7_e");
    ASSERT_NE(kept, nullptr);

    holder.Kill();
    // The host learns of the death on its own time, so the counts are polled until only this
    // process is left. The check after the loop relies on the dead process's objects being gone by
    // then; after 10 s it simply fails.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        ASSERT_TRUE(platform::client::QueryHostCounts(counts));
        if (counts.processes == 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < deadline);
    EXPECT_EQ(counts.objects, 2u) << "what this process still holds: the ready event and crash7_e";
    EXPECT_EQ(OpenMutexA(SYNCHRONIZE, FALSE, "crash3_m"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_NE(OpenEventA(SYNCHRONIZE, FALSE, "crash7_e"), nullptr) << "held by this process";
}

TEST_F(KernelObjectsAcrossProcesses, OtherUsersOpenOnlyWhatTheAccessListAllows) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a helper as another user";
    ::chmod(root().c_str(), 0755);  // the other user must reach the host's socket
    // One entry for everyone, one for the creator; together with the null attributes of plain they
    // cover the ways an object can be shared or kept private.
    OneEntryAttributes world(SECURITY_WORLD_SID_AUTHORITY);
    OneEntryAttributes creator(SECURITY_CREATOR_SID_AUTHORITY);
    HANDLE open = CreateEventA(world.Get(), TRUE, FALSE, "XX_CTAPI_PCSC_IS_ACTIVE_KB");
    HANDLE mine = CreateEventA(creator.Get(), TRUE, FALSE, "mine");
    HANDLE plain = CreateEventA(nullptr, TRUE, FALSE, "plain");
    HANDLE block = CreateFileMappingA(INVALID_HANDLE_VALUE, creator.Get(), PAGE_READWRITE, 0, 4176, "block");
    ASSERT_TRUE(open && mine && plain && block);

    struct Case {
        std::vector<std::string> command;
        DWORD expected;
    };
    Case cases[] = {
        {{"open-event", "XX_CTAPI_PCSC_IS_ACTIVE_KB"}, 0},
        {{"open-event", "mine"}, ERROR_ACCESS_DENIED},
        {{"open-event", "plain"}, ERROR_ACCESS_DENIED},
        {{"open-mapping", "block"}, ERROR_ACCESS_DENIED},
    };
    // Each object is tried twice: as user 65534, where the expected code differs, and as the
    // test's own user, where it must open. A refusal therefore comes from the access list and not
    // from a missing name.
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--as-uid", "65534"};
        args.insert(args.end(), c.command.begin(), c.command.end());
        EXPECT_EQ(ChildProcess(kHelper, args).Wait(), c.expected) << c.command[1];
        EXPECT_EQ(ChildProcess(kHelper, c.command).Wait(), 0u) << c.command[1] << " for the same user";
    }
}

TEST_F(KernelObjectsAcrossProcesses, ProcessesByIdAndTheirExitCodes) {
    ChildProcess quick(kHelper, {"exit", "7"});
    EXPECT_EQ(quick.Wait(), 7u);
    EXPECT_EQ(WaitForSingleObject(quick.Handle(), 0), WAIT_OBJECT_0) << "an ended process is signalled";

    ChildProcess sleeper(kHelper, {"sleep"});
    // A second handle, reached by id alone, must see the same process state as the one the child
    // was started with: first running, then the 42 set through the other handle.
    HANDLE byId = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, sleeper.Pid());
    ASSERT_NE(byId, nullptr);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(byId, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(byId, 20), WAIT_TIMEOUT);
    ASSERT_TRUE(TerminateProcess(sleeper.Handle(), 42));
    EXPECT_EQ(WaitForSingleObject(byId, 10000), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(byId, &code));
    EXPECT_EQ(code, 42u);
    CloseHandle(byId);

    // The id is noted before Kill, since the check is that it no longer names a process
    // afterwards.
    DWORD gone = quick.Pid();
    quick.Kill();
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, gone), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << "how a dead owner is recognised";

    DWORD pid = 0;
    // A missing program is reported by the call itself, as null and an error, not as a child that
    // starts and then fails.
    EXPECT_EQ(platform::SpawnProcess("/nonexistent/program", {}, &pid), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
