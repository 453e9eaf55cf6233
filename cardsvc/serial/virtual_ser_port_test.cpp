// The virtual serial channel through the test relay: requests answered over the line, what the
// reader skips, stop and restart also asked over the channel itself, and who may use the line.
#include "cardsvc/serial/virtual_ser_port.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/clock.h"
#include "testing/cardsvc/launch_fixture.h"
#include "testing/child_wait.h"
#include "testing/eventually.h"
#include "testing/fake_clock.h"
#include "testing/system_users.h"
#include "testing/temp_root.h"
#include "testing/virtual_com_pair.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::VirtualComPair;

// Stands for the control-request dispatcher: PT, the channel's own requests, and anything else
// echoed.
class ChannelDispatcher : public IControlRequestDispatcher {
public:
    explicit ChannelDispatcher(CVirtualSerPort& port) : port_(port) {}
    // Runs on the reader thread, inside the request being answered, so Stop and Start called from
    // here only note what is pending. A name not handled here leaves the text as it came, which
    // echoes it.
    DWORD Dispatch(const std::string& name, std::string& text) override {
        if (name == "PT") text = "OK";
        if (name == "VIRT_SER_PORT_RESTART") {
            // Stop notes a pending stop and Start then replaces it with a pending restart. The
            // reader looks at it only after the answer is written, so the asker still gets its
            // reply.
            port_.Stop();
            port_.Start(5000);
        }
        if (name == "VIRT_SER_PORT_CLOSE") port_.Stop();
        if (name == "WTS_COM_PORT_ACTIVE") text = port_.IsPortOpen() ? "1" : "0";
        return 0;
    }

private:
    CVirtualSerPort& port_;
};

// Notes the test clock when the port opened.
class TimedPort : public CVirtualSerPortWts {
public:
    void OnChannelOpened() override {
        // The time is stored before the count goes up, so a test that has seen the new count reads
        // the time of that same opening.
        openedAtMs = platform::GetClock().SteadyMs();
        ++opened;
        CVirtualSerPortWts::OnChannelOpened();
    }
    // Both are written on the reader thread and read on the test's, hence atomic.
    std::atomic<std::uint64_t> openedAtMs{0};
    std::atomic<int> opened{0};
};

class VirtualSerPortTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair_.Ok());
        // Set before any Start: a request that finds no dispatcher is logged and gets no answer.
        port_.SetDispatcher(&dispatcher_);
    }
    // The reader must have ended before the members go: dispatcher_ is declared last and so
    // destroyed first, while a running reader could still call it.
    void TearDown() override { port_.Stop(); }
    void StartAndWaitOpen() {
        const std::uint64_t started = clock_.SteadyMs();
        port_.Start(1, &log_, 1000);
        ASSERT_TRUE(testing_support::Eventually([&] { return port_.IsPortOpen() == TRUE; }));
        // The reader waits the start delay and then another 1000 ms before its first try to open,
        // so this is a lower bound.
        EXPECT_GE(port_.openedAtMs - started, 1000u) << "not before the start delay";
    }
    // Sends a request and reads its answer.
    std::optional<std::pair<std::uint32_t, std::string>> Ask(const std::string& name, const std::string& text = "") {
        // Nothing comes back when the write fails, when no frame arrives within 10000 ms or when
        // the frame does not parse.
        if (!pair_.Write(VirtualComPair::RequestFrame(name, text))) return std::nullopt;
        auto frame = pair_.ReadFrame(10000);
        std::pair<std::uint32_t, std::string> answer;
        if (!frame || !VirtualComPair::ParseAnswer(*frame, answer.first, answer.second)) return std::nullopt;
        return answer;
    }

    testing_support::FakeClock clock_;
    VirtualComPair pair_;
    RecordingOutput log_;
    TimedPort port_;
    ChannelDispatcher dispatcher_{port_};
};

TEST_F(VirtualSerPortTest, RequestsAreAnsweredAndBadHeadsSkipped) {
    StartAndWaitOpen();
    // The body length 0x000B is 11: the frame item's tag and length (2) and its 9 bytes, which are
    // the name item (4) and the text item (5).
    const Bytes pt = {0x13, 0x43, 0x34, 0x12, 0x00, 0x0B, 0x10, 0x09, 0x20, 0x02, 'P', 'T', 0x21, 0x03, 'a', 'b', 'c'};
    ASSERT_TRUE(pair_.Write(pt));
    auto frame = pair_.ReadFrame(10000);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (Bytes{0x13, 0x43, 0x34, 0x12, 0x00, 0x0C, 0x10, 0x0A, 0x22, 0x04, 0, 0, 0, 0, 0x21, 0x02, 'O', 'K'}));

    // A head of wrong magic, and one announcing 65535 bytes: both skipped, six bytes each.
    ASSERT_TRUE(pair_.Write({0x14, 0x43, 0x34, 0x12, 0x00, 0x00}));
    // 65535 is above the 63993 (64000 - 6 - 1) the reader takes, so it drops the head and does not
    // wait for a body.
    ASSERT_TRUE(pair_.Write({0x13, 0x43, 0x34, 0x12, 0xFF, 0xFF}));
    auto answer = Ask("PT");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->second, "OK");
    // The two are the first PT and the one just asked.
    EXPECT_EQ(log_.Count("WTSSER: OnChannelRequest - Start"), 2) << "the skipped heads reached no request";

    // A body shorter than its length: passed on after the read's time, refused, no answer.
    Bytes shortBody = pt;
    shortBody.pop_back();
    ASSERT_TRUE(pair_.Write(shortBody));
    // The next request has to wait for this line: sent earlier, its first byte would be read as
    // the missing eleventh byte of the body.
    ASSERT_TRUE(testing_support::Eventually([&] { return log_.Count("WTSSER: ## Data error (ist: 10") == 1; }));
    answer = Ask("WTS_COM_PORT_ACTIVE");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->second, "1") << "the short body got no answer of its own";
}

TEST_F(VirtualSerPortTest, RestartAndCloseAskedOverTheChannel) {
    StartAndWaitOpen();
    const std::uint64_t asked = clock_.SteadyMs();
    auto answer = Ask("VIRT_SER_PORT_RESTART");
    ASSERT_TRUE(answer) << "the answer comes before the restart";
    EXPECT_EQ(answer->first, 0u);
    // The first opening was the start's; the second shows that the reader closed the port, waited
    // and opened it again.
    ASSERT_TRUE(testing_support::Eventually([&] { return port_.opened == 2; }));
    EXPECT_GE(port_.openedAtMs - asked, 5000u) << "reopened after the restart's delay";
    EXPECT_EQ(log_.Count("WTSSER: Starting thread"), 1) << "the same reader thread";
    EXPECT_EQ(Ask("PT")->second, "OK");

    answer = Ask("VIRT_SER_PORT_CLOSE");
    ASSERT_TRUE(answer);
    ASSERT_TRUE(testing_support::Eventually([&] { return port_.IsPortOpen() == FALSE; }));
    // One closing belongs to the restart, the other to the stop.
    EXPECT_EQ(log_.Count("WTSSER: OnChannelClosed"), 2);
    // The write may succeed with no reader on the line, so only a write that also gets an answer
    // counts as a failure.
    EXPECT_FALSE(pair_.Write(VirtualComPair::RequestFrame("PT", "")) && pair_.ReadFrame(300)) << "nobody reads now";

    // Restarted from outside (a COM client's request): a new thread, open after 5 s.
    const std::uint64_t restarted = clock_.SteadyMs();
    // Called from the test's thread, so Stop joins the ended reader and Start creates a new one
    // with the kept argument and log.
    port_.Restart();
    ASSERT_TRUE(testing_support::Eventually([&] { return port_.opened == 3; }));
    EXPECT_GE(port_.openedAtMs - restarted, 5000u);
}

TEST_F(VirtualSerPortTest, StopEndsAWaitingReaderAndTheLineIsTheServiceUsers) {
    port_.Start(1, &log_, 1000);
    port_.Stop();
    EXPECT_FALSE(port_.IsPortOpen());
    EXPECT_EQ(port_.opened, 0) << "stopped during its delay, never opened";

    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    const pid_t child = ::fork();
    if (child == 0) {
        // The group is changed first, since after giving up the user id the process may no longer
        // change it. Exit code 90 keeps a failed switch from passing as a refused open, which is
        // 0.
        if (::setgid(users.Gid(0)) != 0 || ::setuid(users.Uid(0)) != 0) ::_exit(90);
        const int fd = ::open(pair_.PortPath().c_str(), O_WRONLY | O_NOCTTY);
        ::_exit(fd < 0 ? 0 : 1);
    }
    const int status = testing_support::WaitForChild(child, "another user's open of the line");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user opened the line";
}

}  // namespace
