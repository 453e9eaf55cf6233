// The smart-card resource manager with its I/O manager in the test's process: readers it cannot
// open, and processes that come and go.
#include "syshost/scard_resource_manager.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/scard_error.h"
#include "platform/scard/smartcard_ioctl.h"
#include "testing/child_wait.h"
#include "testing/temp_root.h"

namespace {

class ScardManager : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        kernel::IoManager::Options options;
        options.log = [](const std::string&) {};
        io_ = std::make_unique<kernel::IoManager>(options);
    }
    bool Logged(const std::string& text) {
        std::lock_guard lock(logMutex_);
        for (const auto& line : log_)
            if (line.find(text) != std::string::npos) return true;
        return false;
    }
    syshost::ResourceManager::LogFn Log() {
        return [this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            log_.push_back(line);
        };
    }

    std::unique_ptr<kernel::IoManager> io_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

// A reader a driver published that cannot be opened is told in the log and left out; the thread that
// tried ends normally, and the manager goes on (and stops) as before.
TEST_F(ScardManager, AReaderThatCannotBeOpenedIsLeftOutAndNothingEnds) {
    syshost::ResourceManager manager(*io_, Log(), 1);
    for (const char* path : {"\\\\?\\NO#SUCH#DEVICE#{50DD5230-BA8A-11D1-BF5D-0000F805F530}", "\\\\?\\ALSO#MISSING"})
        manager.InterfaceChanged(scard::kReaderInterfaceClass, path, true);
    // Each reader opens on a thread of its own: either may be told first.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(Logged("ALSO#MISSING") && Logged("NO#SUCH#DEVICE")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(Logged("cannot open reader \\\\?\\NO#SUCH#DEVICE"));
    ASSERT_TRUE(Logged("cannot open reader \\\\?\\ALSO#MISSING"));
    // The threads have ended meanwhile; a departure of one and the manager's stop join them.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    manager.InterfaceChanged(scard::kReaderInterfaceClass, "\\\\?\\ALSO#MISSING", false);
    syshost::ScardCaller caller{7, 700, 1000, false};
    manager.ProcessCame(caller.process);
    std::vector<std::string> names;
    EXPECT_EQ(manager.ListReaders(caller, 0, {}, names), SCARD_E_NO_READERS_AVAILABLE);
    manager.Stop();
}

// A process makes contexts from its first channel until it goes; after that, a call still running for
// it (or a channel it kept) makes nothing.
TEST_F(ScardManager, AGoneProcessMakesNoContexts) {
    syshost::ResourceManager manager(*io_, Log(), 1);
    syshost::ScardCaller caller{7, 700, 1000, false};
    SCARDCONTEXT context = 0;
    EXPECT_EQ(manager.EstablishContext(caller, SCARD_SCOPE_USER, context), SCARD_E_NO_SERVICE);
    manager.ProcessCame(caller.process);
    ASSERT_EQ(manager.EstablishContext(caller, SCARD_SCOPE_USER, context), SCARD_S_SUCCESS);
    manager.ProcessGone(caller.process);
    EXPECT_EQ(manager.IsValidContext(caller, context), SCARD_E_INVALID_HANDLE);
    EXPECT_EQ(manager.EstablishContext(caller, SCARD_SCOPE_USER, context), SCARD_E_NO_SERVICE);
    EXPECT_EQ(manager.HeldBy(caller.process), 0u);
    manager.Stop();
}

// A status wait holds no thread: whatever ends it answers it, exactly once: its time-out, its context's
// cancel or release, its process's end, the manager's stop; and a cancel racing the time-out.
TEST_F(ScardManager, AStatusWaitIsAnsweredOnceByWhateverEndsIt) {
    syshost::ResourceManager manager(*io_, Log(), 1);
    syshost::ScardCaller caller{7, 700, 1000, false};
    manager.ProcessCame(caller.process);
    struct Answers {
        std::mutex mutex;
        std::vector<LONG> results;
        std::size_t Count() {
            std::lock_guard lock(mutex);
            return results.size();
        }
    };
    // Waits on the reader notification, whose count (no reader came) does not change by itself.
    auto wait = [&](SCARDCONTEXT context, DWORD timeout, Answers& answers) {
        std::vector<syshost::ReaderWatch> readers(1);
        readers[0].name = "\\\\?PnP?\\Notification";
        manager.GetStatusChangeAsync(caller, context, timeout, readers,
                                     [&answers](LONG rc, const std::vector<syshost::ReaderWatch>& states, bool) {
                                         EXPECT_EQ(states.size(), 1u);
                                         std::lock_guard lock(answers.mutex);
                                         answers.results.push_back(rc);
                                     });
    };
    auto settled = [](Answers& answers, std::size_t count, int quietMs = 20) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (answers.Count() < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(quietMs));  // nothing comes after
        return answers.Count();
    };
    struct Case {
        const char* what;
        DWORD timeout;
        std::function<void(SCARDCONTEXT)> end;
        LONG expected;
    };
    const Case cases[] = {
        {"time-out", 100, [](SCARDCONTEXT) {}, SCARD_E_TIMEOUT},
        {"cancel", INFINITE, [&](SCARDCONTEXT c) { EXPECT_EQ(manager.Cancel(caller, c), SCARD_S_SUCCESS); },
         SCARD_E_CANCELLED},
        {"release", INFINITE, [&](SCARDCONTEXT c) { EXPECT_EQ(manager.ReleaseContext(caller, c), SCARD_S_SUCCESS); },
         SCARD_E_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SCARDCONTEXT context = 0;
        ASSERT_EQ(manager.EstablishContext(caller, SCARD_SCOPE_USER, context), SCARD_S_SUCCESS);
        Answers answers;
        wait(context, c.timeout, answers);
        // Not ended yet: the shortest time-out here is not over before this look.
        EXPECT_EQ(answers.Count(), 0u);
        c.end(context);
        ASSERT_EQ(settled(answers, 1), 1u);
        EXPECT_EQ(answers.results[0], c.expected);
        manager.ReleaseContext(caller, context);
    }
    // A cancel at the moment the time-out comes: one answer, whichever won.
    for (int round = 0; round < 100; ++round) {
        SCARDCONTEXT context = 0;
        ASSERT_EQ(manager.EstablishContext(caller, SCARD_SCOPE_USER, context), SCARD_S_SUCCESS);
        Answers answers;
        wait(context, 1, answers);
        std::this_thread::sleep_for(std::chrono::microseconds(round * 20));
        manager.Cancel(caller, context);
        ASSERT_EQ(settled(answers, 1, 2), 1u) << "round " << round;
        EXPECT_TRUE(answers.results[0] == SCARD_E_TIMEOUT || answers.results[0] == SCARD_E_CANCELLED);
        manager.ReleaseContext(caller, context);
    }
    // The process's end and the manager's stop end the waits they find (one of each kind).
    SCARDCONTEXT context = 0;
    ASSERT_EQ(manager.EstablishContext(caller, SCARD_SCOPE_USER, context), SCARD_S_SUCCESS);
    Answers gone;
    wait(context, INFINITE, gone);
    manager.ProcessGone(caller.process);
    ASSERT_EQ(settled(gone, 1), 1u);
    EXPECT_EQ(gone.results[0], SCARD_E_INVALID_HANDLE);
    syshost::ScardCaller other{8, 800, 1000, false};
    manager.ProcessCame(other.process);
    ASSERT_EQ(manager.EstablishContext(other, SCARD_SCOPE_USER, context), SCARD_S_SUCCESS);
    Answers stopped;
    std::vector<syshost::ReaderWatch> readers(1);
    readers[0].name = "\\\\?PnP?\\Notification";
    manager.GetStatusChangeAsync(other, context, INFINITE, readers,
                                 [&stopped](LONG rc, const std::vector<syshost::ReaderWatch>&, bool) {
                                     std::lock_guard lock(stopped.mutex);
                                     stopped.results.push_back(rc);
                                 });
    manager.Stop();
    ASSERT_EQ(settled(stopped, 1), 1u);
    EXPECT_EQ(stopped.results[0], SCARD_E_SYSTEM_CANCELLED);
}

// The reader database is kept in the manager's memory, yet what any process writes to it is seen at
// the next look: an entry another process makes, changes or removes, and the manager's own changes.
TEST_F(ScardManager, TheReaderDatabaseFollowsEveryWriterOfTheRegistry) {
    syshost::ResourceManager manager(*io_, Log(), 1);
    syshost::ScardCaller caller{7, 700, ::getuid(), true};
    manager.ProcessCame(caller.process);
    SCARDCONTEXT context = 0;
    ASSERT_EQ(manager.EstablishContext(caller, SCARD_SCOPE_USER, context), SCARD_S_SUCCESS);
    const auto groups = [&] {
        std::vector<std::string> names;
        EXPECT_EQ(manager.ListReaderGroups(caller, context, names), SCARD_S_SUCCESS);
        return names;
    };
    // Another process's write, as an administrator's tool or the PC/SC service makes it.
    const auto elsewhere = [](const std::function<bool()>& work) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(work() ? 0 : 1);
        const int status = testing_support::WaitForChild(child, "a writer of the reader database");
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    };
    const scard::ReaderDatabase database;
    EXPECT_EQ(groups(), std::vector<std::string>{scard::kDefaultGroup});
    elsewhere([&] { return database.Store({"Desk", "Device 0", {"Front"}}) == ERROR_SUCCESS; });
    EXPECT_EQ(groups(), (std::vector<std::string>{scard::kDefaultGroup, "Front"}));
    elsewhere([&] { return database.Store({"Desk", "Device 0", {"Back"}}) == ERROR_SUCCESS; });
    EXPECT_EQ(groups(), (std::vector<std::string>{scard::kDefaultGroup, "Back"}));
    ASSERT_EQ(manager.ForgetGroup(caller, context, "Back"), SCARD_S_SUCCESS);
    EXPECT_EQ(groups(), std::vector<std::string>{scard::kDefaultGroup});
    ASSERT_EQ(manager.ChangeGroups(caller, context, "Desk", "Side", true), SCARD_S_SUCCESS);
    EXPECT_EQ(groups(), (std::vector<std::string>{scard::kDefaultGroup, "Side"}));
    elsewhere([&] { return database.Remove("Desk") == ERROR_SUCCESS; });
    EXPECT_EQ(groups(), std::vector<std::string>{scard::kDefaultGroup});
    manager.Stop();
}

}  // namespace
