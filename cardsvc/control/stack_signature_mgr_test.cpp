// The batch-signature manager against a scripted CT-API library, with the recording prompt program:
// the reader's answers to the count query, the counts reaching the prompt once a second on the test
// clock, the status thread's end, and the rewrite of PERFORM VERIFICATION.
#include "cardsvc/control/stack_signature_mgr.h"

#include <string>
#include <vector>

#include "cardsvc/reader/pcsc_ct_api_dll.h"
#include "cardsvc/reader/pcsc_reader_context.h"
#include "testing/cardsvc/fake_ctapi_binding.h"
#include "testing/cardsvc/prompt_test_fixture.h"
#include "testing/fake_clock.h"
#include "testing/fake_ctapi.h"

namespace {

// Serves both as the key under which the answers are scripted and as the text looked for in the
// recorded commands.
constexpr char kQuery[] = "80 61 82 00 00";

// Each test scripts the library's answers, drives the manager held by the context, and then reads
// three records: the commands the library received, the log and the lines of the prompt program.
class StackSignatureTest : public PromptTest {
protected:
    void SetUp() override {
        PromptTest::SetUp();
        context_.m_pDebug = &log_;
        BindFakeCtApi(context_, ctApi_);
        context_.m_pUiMgr = std::make_unique<CPcScReaderUiMgr>(&log_);
        ASSERT_TRUE(ctApi_.Open());
        ctapi_.Reset();
        ctapi_.Data("", 0, "90 00");
    }
    // Destroying the manager waits for its status threads, so it has to go before the prompt
    // manager that their checks use.
    void TearDown() override {
        stack().Reset();
        context_.m_pStackSignatureMgr.reset();
        context_.m_pUiMgr.reset();
        PromptTest::TearDown();
    }
    CStackSignatureMgr& stack() { return *context_.m_pStackSignatureMgr; }
    // The commands the library received, one per entry.
    std::vector<std::string> Sent() {
        std::vector<std::string> sent;
        // Keeps only the data exchanges; other calls in the library's log, such as the opening,
        // would upset the counts the tests compare.
        for (const std::string& line : ctapi_.Log())
            if (line.rfind("CT_data", 0) == 0 || line.rfind("reader_data", 0) == 0) sent.push_back(line);
        return sent;
    }
    // Moves the test clock on by one period and waits for the status thread's check.
    bool NextSecond(const std::string& word) {
        clock_.Advance(CStackSignatureMgr::kCheckPeriodMs);
        // Polled, because the thread looks at the clock only every 10 ms of real time. The search
        // covers every word line so far, so pass a count not sent before: a repeated one would
        // match at once without a new check.
        return testing_support::Eventually([&] {
            for (const std::string& line : Lines("word"))
                if (line == word) return true;
            return false;
        });
    }

    testing_support::FakeClock clock_;
    testing_support::FakeCtapi ctapi_;
    CPcScReaderContext context_;
    CPcScCtApiDll ctApi_;
};

// Calls the query directly without SetCtOpen, so no status thread can add log lines between the
// two counts.
TEST_F(StackSignatureTest, TheReadersAnswerToTheCountQuery) {
    struct Case {
        signed char result;
        const char* answer;
        int remaining;
        const char* line;
    };
    // The count is read high byte first, so 01 02 is 1 * 256 + 2 = 258. The five-byte answer ends
    // in 90 00 but fails the length test, and the single byte 90 is too short to hold a status.
    const Case cases[] = {
        {0, "00 05 90 00", 5, "SSM: 5 PINs Left"},
        {0, "00 00 90 00", 0, "SSM: 0 PINs Left"},
        {0, "01 02 90 00", 258, "SSM: 258 PINs Left"},
        {0, "6D 00", CStackSignatureMgr::kNoModule, "SSM: NoStapleSignatureModule"},
        {0, "00 05 01 90 00", CStackSignatureMgr::kError, "SSM: Error"},
        {0, "90", CStackSignatureMgr::kError, "SSM: Error"},
        {-21, "", CStackSignatureMgr::kLocked, "SSM: Returns <-21>"},
        {-128, "", CStackSignatureMgr::kError, "SSM: Returns <-128>"},
    };
    for (const Case& c : cases) {
        ctapi_.Data(kQuery, c.result, c.answer);
        // Two cases expect the same line, SSM: Error, so the growth is compared rather than the
        // total.
        const int before = log_.Count(c.line);
        EXPECT_EQ(stack().GetRemainingPVs(), c.remaining) << c.answer;
        EXPECT_EQ(log_.Count(c.line), before + 1) << c.answer;
    }
    ASSERT_FALSE(Sent().empty());
    // The 1 and 2 before the command are the dad and sad that GetRemainingPVs sets.
    EXPECT_NE(Sent().back().find(" 1 2 80 61 82 00 00"), std::string::npos) << Sent().back();
}

// 6D 00 gives kNoModule, which is negative, so SetCtOpen starts no thread and the calls after it
// return at their first test.
TEST_F(StackSignatureTest, AReaderWithoutTheModuleLeavesItInactive) {
    ctapi_.Data(kQuery, 0, "6D 00");
    EXPECT_FALSE(stack().SetCtOpen());
    BYTE dad = 1, sad = 2;
    CMemBlock answer(300);
    // A command an active manager would rewrite, so only the inactive state can cause the pass-on.
    EXPECT_EQ(stack().Process(dad, sad, CMemBlock("20 18 01 00 05 01 02 03 04 05"), answer), CStackSignatureMgr::kPassOn);
    EXPECT_EQ(stack().CheckStatus(), 0);
    EXPECT_EQ(log_.Count("SSM: Starte CheckStatusThread..."), 0);
    EXPECT_EQ(log_.Count("SSM: Process - Start"), 0) << "inactive: passed on without a word";
}

TEST_F(StackSignatureTest, CountsReachThePromptOnceASecondUntilTheReaderCloses) {
    // Time moves only by Advance here, so each step makes exactly one check due.
    clock_.HoldTime(true);
    ctapi_.Data(kQuery, 0, "00 05 90 00");
    ASSERT_TRUE(stack().SetCtOpen());
    // Known already from the query SetCtOpen makes itself, before the first period has passed.
    EXPECT_EQ(stack().GetRemaining(), 5);
    // The count travels as a 32-bit value, low byte first: 5 shows as 05000000.
    ASSERT_TRUE(NextSecond("word 80148004 05000000")) << log_.Text();
    EXPECT_EQ(Lines("start").size(), 1u);
    EXPECT_NE(Lines("start")[0].find("[-d] [05 00 00 00 ]"), std::string::npos) << "the count starts the prompt";
    ctapi_.Data(kQuery, 0, "00 04 90 00");
    ASSERT_TRUE(NextSecond("word 80148004 04000000"));
    EXPECT_EQ(Lines("word").size(), 3u) << "hello and one count per second";

    // A new opening ends the thread of the last one; the closing ends the new one.
    ASSERT_TRUE(stack().SetCtOpen());
    // Polled, because SetCtOpen only asks the old thread to stop and does not wait for it. The new
    // thread writes its start line itself, perhaps after the call has returned.
    ASSERT_TRUE(testing_support::Eventually([&] { return log_.Count("SSM: Beende CheckStatusThread...") == 1; }));
    ASSERT_TRUE(testing_support::Eventually([&] { return log_.Count("SSM: Starte CheckStatusThread...") == 2; }));
    EXPECT_EQ(stack().Reset(), 1);
    EXPECT_FALSE(stack().IsActive());
    EXPECT_EQ(stack().GetRemaining(), 0);
    ASSERT_TRUE(testing_support::Eventually([&] { return log_.Count("SSM: Beende CheckStatusThread...") == 2; }));
}

// One status thread meets a good count, a locked reader and a malformed answer in turn; only the
// last may close the prompt.
TEST_F(StackSignatureTest, ABadAnswerClosesThePromptAndALockedReaderKeepsIt) {
    clock_.HoldTime(true);
    ctapi_.Data(kQuery, 0, "00 02 90 00");
    ASSERT_TRUE(stack().SetCtOpen());
    ASSERT_TRUE(NextSecond("word 80148004 02000000"));
    ctapi_.Data(kQuery, -21, "");
    clock_.Advance(CStackSignatureMgr::kCheckPeriodMs);
    // Waiting for this line first makes sure the locked check has taken its branch; asking for the
    // connection earlier would prove nothing.
    ASSERT_TRUE(testing_support::Eventually([&] { return log_.Count("#SSM: Timeout ()") == 1; }));
    EXPECT_TRUE(context_.m_pUiMgr->IsConnected());
    // Five bytes where four are needed, so the query gives kError and CheckStatus closes the pipe.
    ctapi_.Data(kQuery, 0, "00 05 01 90 00");
    clock_.Advance(CStackSignatureMgr::kCheckPeriodMs);
    ASSERT_TRUE(testing_support::Eventually([&] { return !Lines("closed").empty(); })) << log_.Text();
    // The locked check logged err=-3, so it does not count here.
    EXPECT_EQ(log_.Count("#SSM: err=-1"), 1);
}

TEST_F(StackSignatureTest, PerformVerificationGoesToTheReaderWithTheModulesFourBytes) {
    ctapi_.Data(kQuery, 0, "00 03 90 00");
    ASSERT_TRUE(stack().SetCtOpen());
    struct Case {
        BYTE dad;
        const char* command;
        DWORD result;
        const char* sent;  // what reached the reader; null: nothing
    };
    // The first command has Lc 05, sent as 05 + 4 = 09. The second has Lc 00 but six bytes in all,
    // so it passes the length test and leaves with 04. FD is 253, above the limit of 251.
    const Case cases[] = {
        {1, "20 18 01 00 05 01 02 03 04 05", 0, "20 18 01 00 09 01 02 03 04 05 F0 02 00 00"},
        {1, "20 18 01 00 00 00", 0, "20 18 01 00 04 00 F0 02 00 00"},
        {1, "20 18 01 00", CStackSignatureMgr::kPassOn, nullptr},
        {2, "20 18 01 00 05 01 02 03 04 05", CStackSignatureMgr::kPassOn, nullptr},
        // Lc has no room for four more: the command goes on as it is, never with a wrapped length.
        {1, "20 18 01 00 FD 01 02 03 04 05", CStackSignatureMgr::kPassOn, nullptr},
    };
    for (const Case& c : cases) {
        // Drops what earlier calls sent, so that Sent() holds this case alone; the answers are
        // scripted again after it.
        ctapi_.Reset();
        ctapi_.Data(kQuery, 0, "00 03 90 00");
        ctapi_.Data("", 0, "90 00");
        BYTE dad = c.dad, sad = 2;
        CMemBlock answer(300);
        EXPECT_EQ(stack().Process(dad, sad, CMemBlock(c.command), answer), c.result) << c.command;
        const std::vector<std::string> sent = Sent();
        if (c.sent == nullptr) {
            // Not even the count query: a command passed on leaves Process before its closing
            // CheckStatus.
            EXPECT_TRUE(sent.empty()) << c.command;
            continue;
        }
        ASSERT_EQ(sent.size(), 2u) << "the command, then the status check";
        EXPECT_NE(sent[0].find(std::string(" 1 2 ") + c.sent + " "), std::string::npos) << sent[0];
        EXPECT_NE(sent[1].find(kQuery), std::string::npos);
        // The client gets the answer to its own command; the 00 03 90 00 of the query that follows
        // stays in a separate buffer.
        EXPECT_TRUE(answer.EqualsHex("90 00"));
    }
    // One for each command passed on: too short, the wrong dad, and an Lc without room.
    EXPECT_EQ(log_.Count("SSM: No valid APDU"), 3);
}

}  // namespace
