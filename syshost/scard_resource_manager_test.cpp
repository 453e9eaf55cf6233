// The smart-card resource manager with its I/O manager in the test's process: readers it cannot
// open, and processes that come and go.
#include "syshost/scard_resource_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/scard_error.h"
#include "platform/scard/smartcard_ioctl.h"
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

}  // namespace
