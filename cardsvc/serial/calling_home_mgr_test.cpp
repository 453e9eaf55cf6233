// Calling home on the test clock: when the device manager is started, with which mode, as whom,
// and when not at all.
#include "cardsvc/serial/calling_home_mgr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/system/registry.h"
#include "platform/base/console_user.h"
#include "testing/cardsvc/launch_fixture.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/system_users.h"

namespace {

// Each successful start is counted by this log text, so it has to match the logged wording
// exactly.
constexpr char kStarted[] = "CBH: Prozess erfolgreich gestartet PID: ";

class CallingHomeTest : public LaunchTest {
protected:
    void SetUp() override {
        LaunchTest::SetUp();
        ASSERT_TRUE(users_.Ok());
        clock_.HoldTime(true);
        CRegistry(HKEY_LOCAL_MACHINE).WriteString("Software\\VARNOX\\Kavira Base Components", "InstallDir",
                                                  "C:\\Program Files\\Kavira");
        program_ = InstallStandIn(root() / "c" / "Program Files" / "Kavira", &signer_);
        ::chmod((root() / "c").c_str(), 0755);
        SetConsoleUser(users_.Uid(0));
    }
    void TearDown() override {
        // The timer thread has to end first, since a late turn would still use the fixture's files
        // and log.
        manager_.Stop();
        LaunchTest::TearDown();
    }
    void SetConsoleUser(uid_t uid) {
        const auto file = root() / platform::kConsoleUidFile;
        std::ofstream(file) << uid << "\n";
        ::chmod(file.c_str(), 0644);
    }
    // Moves the clock on and waits until the timer has had its turns up to then.
    void Advance(std::uint64_t seconds) {
        clock_.Advance(seconds * 1000);
        elapsed_ += seconds;
        // One turn falls due per second after Init(), so the turns must reach the total of seconds
        // advanced. A turn is counted after its Trigger(0), so any start it made is already logged
        // here.
        ASSERT_TRUE(testing_support::Eventually([&] { return manager_.TimerTurns() >= elapsed_; }));
    }
    std::string StartLine(const char* mode) {
        return "uid=" + std::to_string(users_.Uid(0)) + " display=no [/CH] [" + mode + "]";
    }

    testing_support::SystemUsers users_{1};
    testing_support::FakeClock clock_;
    RecordingOutput log_;
    CCallingHomeMgr manager_;
    std::string program_;
    std::uint64_t elapsed_ = 0;
};

TEST_F(CallingHomeTest, PlugStartsAtOnceThenOnlyAfterAMinute) {
    ::unsetenv("DISPLAY");
    manager_.Init(&log_);
    manager_.Trigger(1);
    // The last plug time begins at 0 and not at the service's start, so the first plug has no
    // interval to wait for.
    EXPECT_EQ(log_.Count(kStarted), 1);
    Advance(60);
    // The interval must be exceeded: 60 <= 60 returns, 61 starts.
    manager_.Trigger(1);
    EXPECT_EQ(log_.Count(kStarted), 1) << "not again within 60 s";
    Advance(1);
    manager_.Trigger(1);
    EXPECT_EQ(log_.Count(kStarted), 2);
    ASSERT_TRUE(testing_support::Eventually([&] { return Starts().size() == 2; }));
    EXPECT_EQ(Starts()[0], StartLine("/PNP")) << "as the console user, never the service's user";
}

TEST_F(CallingHomeTest, TimerRestartsAfterItsInterval) {
    ::unsetenv("DISPLAY");
    manager_.Init(&log_);
    // The restart interval counts from Init(), so the turn at 120 s is still refused and the one
    // at 121 s starts.
    Advance(120);
    EXPECT_EQ(log_.Count(kStarted), 0) << "nothing within the first 120 s";
    Advance(1);
    EXPECT_EQ(log_.Count(kStarted), 1);
    manager_.SetRestartInterval(300);
    EXPECT_EQ(log_.Count("CBH: restart interval 300 s"), 1);
    // The last run was at 121 s, so 421 s gives exactly 300 and is refused; 422 s starts.
    Advance(300);
    EXPECT_EQ(log_.Count(kStarted), 1) << "the new interval counts from the last run";
    Advance(1);
    EXPECT_EQ(log_.Count(kStarted), 2);
    ASSERT_TRUE(testing_support::Eventually([&] { return Starts().size() == 2; }));
    EXPECT_EQ(Starts()[1], StartLine("/RESTART"));
}

TEST_F(CallingHomeTest, NothingStartsWithoutSignatureOrConsoleUser) {
    manager_.Init(&log_);
    InstallStandIn(root() / "c" / "Program Files" / "Kavira", &otherSigner_);
    manager_.Trigger(1);
    EXPECT_EQ(log_.Count("CBH: Signature ERROR, not exuecuting.."), 1);

    InstallStandIn(root() / "c" / "Program Files" / "Kavira", nullptr);
    // A refused signature uses up the plug interval too, because the time is noted before the
    // check.
    Advance(61);
    manager_.Trigger(1);
    EXPECT_EQ(log_.Count("CBH: Signature ERROR, not exuecuting.."), 2) << "unsigned";

    // Signed properly again, so that only the missing console user can stop the start.
    InstallStandIn(root() / "c" / "Program Files" / "Kavira", &signer_);
    std::filesystem::remove(root() / platform::kConsoleUidFile);
    if (platform::ConsoleUserId()) GTEST_SKIP() << "this machine has a console user on seat0";
    Advance(61);
    manager_.Trigger(1);
    // At least one, not exactly one: by 122 s the timer's own restart, due at 121 s, has failed in
    // the same way as the plug.
    EXPECT_GE(log_.Count("CBH: ## WTSQueryUserToken Error"), 1);
    EXPECT_EQ(log_.Count(kStarted), 0);
    EXPECT_TRUE(Starts().empty());
}

}  // namespace
