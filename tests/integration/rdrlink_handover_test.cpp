// Two real processes share one reader through the reader library's hand-over: the named mutexes
// and events and the shared owner cell; the key pipe keeps each user's key events to that user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "platform/client/objects/synch.h"
#include "rdrlink32/reader/ct_api_transport_reader.h"
#include "rdrlink32/reader/key_pipe.h"
#include "testing/child_process.h"
#include "testing/rdrlink32/scripted_reader.h"
#include "testing/temp_root.h"
#include "tests/integration/rdrlink_test_support.h"

namespace {

using rdrlink_test::TestEvent;
constexpr std::uint32_t kOtherUid = 65534;

class HandoverTest : public testing_support::TempRootTest {
protected:
    DWORD Open(WORD ctn, const std::vector<std::string>& prefix = {}) {
        std::vector<std::string> args = prefix;
        args.insert(args.end(), {"open", std::to_string(ctn)});
        testing_support::ChildProcess opener("rdrlink_handover_worker", args);
        return opener.Wait();
    }
    std::string WorkerLog(const std::string& name) {
        std::ifstream file(root() / ("worker_" + name + ".log"));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
};

TEST_F(HandoverTest, TheSecondProcessIsBusyUntilTheHolderCloses) {
    TestEvent ready("T_READY"), release("T_RELEASE");
    testing_support::ChildProcess holder("rdrlink_handover_worker",
                                         {"hold", "1", ready.Name(), release.Name()});
    ASSERT_TRUE(ready.WaitSet()) << "the holder opened the reader";
    EXPECT_EQ(Open(2), 22u) << "ERR_CT_BUSY while the other process holds the reader";
    EXPECT_NE(WorkerLog("open").find("Belegt"), std::string::npos);
    release.Set();
    EXPECT_EQ(holder.Wait(), 0u);
    EXPECT_EQ(Open(2), 0u) << "free after the holder's CT_CLOSE";
}

TEST_F(HandoverTest, AKilledHoldersReaderGoesToTheNextOpenerAfterTheDeadOwnerCheck) {
    TestEvent ready("T_READY"), release("T_RELEASE");
    // Another process that has the library loaded keeps the reader's objects and owner cells alive
    // (without it the killed holder takes them along and the next opener finds a fresh reader).
    CCtApiTransportReader bystander(
        eReaderTypeUsbFirst, std::make_unique<ScriptedReader>(std::make_shared<ScriptedReader::State>()));
    {
        testing_support::ChildProcess holder("rdrlink_handover_worker",
                                             {"hold", "1", ready.Name(), release.Name()});
        ASSERT_TRUE(ready.WaitSet());
        holder.Kill();
    }
    EXPECT_EQ(Open(2), 0u);
    EXPECT_NE(WorkerLog("open").find("# Info: Active Process is Dead "), std::string::npos)
        << WorkerLog("open");
}

// A process killed in the middle of a call leaves the CT_DATA mutex abandoned: the next call is
// refused once with the lock error, and the reader is usable again right after it.
TEST_F(HandoverTest, AnAbandonedDataMutexCostsOneCallAndNoMore) {
    TestEvent ready("T_READY");
    CCtApiTransportReader reader(eReaderTypeUsbFirst,
                                 std::make_unique<ScriptedReader>(std::make_shared<ScriptedReader::State>()));
    {
        testing_support::ChildProcess holder("rdrlink_handover_worker", {"hold-data-mutex", ready.Name()});
        ASSERT_TRUE(ready.WaitSet());
        holder.Kill();
    }
    EXPECT_EQ(reader.CtInit(1, 52), ERR_CT_LOCK);
    EXPECT_EQ(reader.CtInit(1, 52), CT_OK);
    EXPECT_EQ(reader.CtClose(), CT_OK);
}

// A process of an unprivileged user that sets the PC/SC-active event by hand is no service: an
// application is told the reader is busy at once, not asked to wait for a release that nobody gives.
TEST_F(HandoverTest, AnUnprivilegedHolderPosingAsTheServiceIsNoService) {
    ::chmod(root().c_str(), 0755);  // the other user must reach the host's socket
    TestEvent ready("T_READY"), release("T_RELEASE");
    testing_support::ChildProcess holder(
        "rdrlink_handover_worker", {"--as-uid", std::to_string(kOtherUid), "hold-as-fake-service", "5301",
                                    ready.Name(), release.Name()});
    ASSERT_TRUE(ready.WaitSet()) << "the impostor holds the reader";
    auto reader = std::make_unique<CCtApiTransportReader>(
        eReaderTypeUsbFirst, std::make_unique<ScriptedReader>(std::make_shared<ScriptedReader::State>()));
    EXPECT_EQ(reader->CtInit(1, 52), ERR_CT_BUSY);
    HANDLE request = OpenEventA(SYNCHRONIZE, FALSE, "XX_CTAPI_PCSC_REQ_RELEASE_USB01");
    EXPECT_EQ(WaitForSingleObject(request, 0), WAIT_TIMEOUT) << "no release was asked of the impostor";
    CloseHandle(request);
    release.Set();
    EXPECT_EQ(holder.Wait(), 0u);
}

TEST_F(HandoverTest, AnotherUserCanNeitherReadNorStandInForTheKeyPipe) {
    ::chmod(root().c_str(), 0755);
    auto reader = std::make_unique<CCtApiTransportReader>(
        eReaderTypeUsbFirst, std::make_unique<ScriptedReader>(std::make_shared<ScriptedReader::State>()));
    ASSERT_EQ(reader->CtInit(1, 52), CT_OK);
    const std::string self = std::to_string(platform::CurrentUserId());
    testing_support::ChildProcess other("rdrlink_handover_worker",
                                        {"--as-uid", std::to_string(kOtherUid), "read-keys-of", self});
    EXPECT_EQ(other.Wait(), 0u)
        << "bit 1: pipe opened, 2: pipe made in the holder's folder, 4: found by name";
    // The holder's own user reads it.
    CKeyPipeReader keys;
    EXPECT_EQ(keys.Open(52), 0u);
    keys.Close();
    reader->CtClose();
}

}  // namespace
