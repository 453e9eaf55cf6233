// The PC/SC transport against the pass-through test reader: what Open and Close ask of the reader,
// the info block and its keeper, the cache's validity across sessions, a reader held elsewhere, a
// failing control call, and the waits for a card change with their cancel, in this process and in
// helper processes of the same and of another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/client/processes/process.h"
#include "platform/base/user_identity.h"
#include "platform/client/objects/file_mapping.h"
#include "platform/client/objects/synch.h"
#include "quillet/pcsc/kt_pcsc_transport.h"
#include "testing/quillet/pass_through_transport.h"
#include "testing/quillet/quillet_fixture.h"
#include "quillet/pcsc/reader_observer.h"
#include "quillet/pcsc/reader_wait.h"
#include "quillet/api/zka_sig_api.h"
#include "quillet/api/zka_sig_library.h"
#include "testing/child_process.h"
#include "testing/chosen_signature_reader.h"
#include "testing/ctapi_reader_fixture.h"
#include "testing/fake_clock.h"
#include "testing/eventually.h"
#include "testing/scard_exchange.h"
#include "testing/system_users.h"
#include "sigtools/infokeeper/zka_info_block_name.h"

namespace quillet_testing {
namespace {

using testing_support::ChildProcess;

// Program name handed to ChildProcess. Its first argument is a verb such as open, pend, plant or
// set-attr, optionally preceded by --as-uid and a user id; the tests read the outcome from its
// exit code.
constexpr char kWorker[] = "quillet_pcsc_worker";
// Upper limit for waits that would otherwise hang the run. It is measured on std::chrono's steady
// clock, so a FakeClock given to the platform does not shorten it.
constexpr auto kBound = std::chrono::seconds(30);

// A card data block as KT command 1 caches it (only its length matters to the transport).
const ByteString kCachedAnswer(120, '\x5A');

// Fixture that gives each test a started reader with a signature card inserted, and a library
// configured for that reader. Tests build their own PassThroughTransport objects on the same
// reader name, so two of them in one test compete for one card.
class PcscTransportTest : public QuilletTest {
protected:
    void SetUp() override {
        QuilletTest::SetUp();
        ASSERT_EQ(reader_->Start(), "");
        ASSERT_EQ(reader_->Insert(KvCtApiCard::kSignature), 0u);
        // The configuration names the test reader; the library reads it again.
        ZkaSigLibraryUnload();
        WriteConf(ConfText(reader_->Name()));
        ZkaSigLibraryLoad();
        // Transports the library makes through its factory are then of the same class as those the
        // tests build directly, so the API calls in the wait tests reach the same reader.
        SetKtTransportFactory([](const std::string& name) { return std::make_unique<PassThroughTransport>(name); });
    }

    // By default the name is that of the current user's block. With another uid it names that
    // user's block for the same reader, which the tests with a second user rely on.
    std::string BlockName(std::uint32_t uid = platform::CurrentUserId()) const {
        return ZkaInfoBlockName("Local\\", reader_->Name(), uid);
    }

    // A valid cache as KT command 1 leaves it, for the activation id the reader has now.
    void CacheCardData(C_KTPCSCTransport& transport) {
        // The transport must be open, since the id is read from the reader. A failing ASSERT here
        // leaves this helper but not the calling test, which then goes on without a valid cache.
        std::uint32_t id = 0;
        ASSERT_TRUE(transport.ReadActivationId(id));
        ASSERT_TRUE(transport.Block().StoreAnswer(kCachedAnswer, 1, 6));
        transport.Block().SetActivationId(id);
    }

    // Counts log lines that begin with the tag: rfind with position 0 can match at the start
    // alone, so a line holding the tag further on adds nothing. The result is a running total, so
    // a test interested in one step compares it with an earlier count.
    int CountLines(const std::string& tag) {
        int n = 0;
        for (const std::string& line : LogLines()) n += line.rfind(tag, 0) == 0 ? 1 : 0;
        return n;
    }

    // The pass-through test reader's own controls, where the test runs on it.
    testing_support::CtApiReader& Driver() { return dynamic_cast<testing_support::CtApiReader&>(*reader_); }

    // Made while the fixture is constructed, thus before SetUp runs, and therefore root() must
    // already be usable once the base class is constructed. It is destroyed before the base class.
    std::unique_ptr<testing_support::SignatureTestReader> reader_ = testing_support::MakeSignatureTestReader(root());
};

// Turns the exception of a failed Open into a value. After a success the transport stays open, so
// the caller has to close it. Exceptions of other types pass through.
C_ZkaSigResult OpenFailure(C_KTPCSCTransport& transport) {
    try {
        transport.Open();
    } catch (const C_ZkaSigException& e) {
        return e.Result();
    }
    // The empty result stands for success; callers test for code 0.
    return {};
}

TEST_F(PcscTransportTest, OpenAndCloseAskTheReaderWhatTheCacheNeeds) {
    if (reader_->Served()) GTEST_SKIP() << "counts what the test reader was asked";
    PassThroughTransport transport(reader_->Name());
    // The counters run on over the reader's life, so each step is judged by the difference of two
    // snapshots. deviceInUse is compared as it stands instead, because it goes back to 0 at Close.
    KvCtApiCounts before = reader_->Counts();
    transport.Open();
    KvCtApiCounts after = reader_->Counts();
    EXPECT_EQ(after.deviceInUseSets - before.deviceInUseSets, 1u);
    EXPECT_EQ(after.deviceInUse, 1u);
    EXPECT_EQ(after.setProtocols - before.setProtocols, 1u) << "the service powered the new card: T=1 only";
    EXPECT_EQ(after.coldResets, before.coldResets);
    EXPECT_EQ(after.activationReads - before.activationReads, 1u);
    EXPECT_EQ(after.authCodeVerifies, before.authCodeVerifies) << "no cache, no code";
    transport.Close();
    // The old snapshot moves to before ahead of the new reading, so the differences below cover
    // the Close alone.
    before = after;
    after = reader_->Counts();
    EXPECT_EQ(after.deviceInUse, 0u);
    EXPECT_EQ(after.authCodeSets, before.authCodeSets);
    EXPECT_EQ(after.skipPowerDownSets, before.skipPowerDownSets);

    // With a valid cache the card is left powered under the user's code, and the next open shows it.
    transport.Open();
    // The cache has to be stored between Open and Close, since its validity decides what Close
    // does: the session above had none and set neither a code nor the skipping of the power-down,
    // while this one sets both once.
    CacheCardData(transport);
    transport.Close();
    before = after;
    after = reader_->Counts();
    EXPECT_EQ(after.authCodeSets - before.authCodeSets, 1u);
    EXPECT_EQ(after.skipPowerDownSets - before.skipPowerDownSets, 1u);
    transport.Open();
    before = after;
    after = reader_->Counts();
    // One verify and one match together show that the code was presented once and accepted. A
    // verify without a match would mean a wrong code.
    EXPECT_EQ(after.authCodeVerifies - before.authCodeVerifies, 1u);
    EXPECT_EQ(after.authCodeMatches - before.authCodeMatches, 1u);
    EXPECT_EQ(after.activationId, before.activationId) << "the right code leaves the card as it was";
    EXPECT_TRUE(transport.Block().CacheValid());
    transport.Close();
}

TEST_F(PcscTransportTest, TheFirstOpenStartsTheKeeperAndASecondKeepsTheBlock) {
    {
        // The inner scope destroys the first transport, so whatever still holds the block
        // afterwards is not this object.
        PassThroughTransport first(reader_->Name());
        first.Open();
        EXPECT_FALSE(first.Block().CacheValid()) << "a new block is zeroed";
        CacheCardData(first);
        first.Close();
    }
    EXPECT_EQ(CountLines("C_ZKASIG: CreateProcess - Start"), 1);
    // The keeper holds the block after its first user went.
    HANDLE block = OpenFileMappingA(FILE_MAP_READ, FALSE, BlockName().c_str());
    // OpenFileMappingA opens an existing mapping and never creates one, so a handle proves that
    // someone else holds the block. It is closed at once, or this test would itself keep the block
    // alive for the checks that follow.
    ASSERT_NE(block, nullptr);
    CloseHandle(block);

    PassThroughTransport second(reader_->Name());
    second.Open();
    EXPECT_TRUE(second.Block().CacheValid()) << "a second session finds the cache as it was";
    EXPECT_EQ(second.Block().CachedAnswer(), kCachedAnswer);
    second.Close();
    EXPECT_EQ(CountLines("C_ZKASIG: CreateProcess - Start"), 1) << "one keeper per reader";

    // A helper process opens the same block and leaves it.
    ChildProcess helper(kWorker, {"open", reader_->Name()});
    // The helper has to be finished before the reader is opened again here, or the two sessions
    // would compete for it.
    ASSERT_EQ(helper.Wait(), 0u);
    second.Open();
    EXPECT_TRUE(second.Block().CacheValid());
    second.Close();
}

// One transport object serves all cases, each with a session that fills the cache, a change while
// the transport is closed, and a session that looks at the cache. The last case changes nothing
// and shows that reopening alone does not invalidate it.
TEST_F(PcscTransportTest, ACardResetOrExchangedBetweenSessionsInvalidatesTheCache) {
    PassThroughTransport transport(reader_->Name());
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"exchanged",
         [&] {
             // An ASSERT inside a lambda returns from the lambda only. The loop goes on after such
             // a failure, although the test is already marked as failed.
             ASSERT_EQ(reader_->Remove(), 0u);
             ASSERT_EQ(reader_->Insert(KvCtApiCard::kSignature), 0u);
         }},
        {"reset by another application",
         [&] {
             SCARDCONTEXT context = 0;
             ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
             SCARDHANDLE card = 0;
             DWORD protocol = 0;
             // A shared connection is possible here because the transport was closed before the
             // change runs.
             ASSERT_EQ(SCardConnectA(context, reader_->Name().c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T1, &card,
                                     &protocol),
                       SCARD_S_SUCCESS);
             // The reset happens at the disconnect, through its disposition; connecting alone
             // would leave the card as it was.
             EXPECT_EQ(SCardDisconnect(card, SCARD_RESET_CARD), SCARD_S_SUCCESS);
             SCardReleaseContext(context);
         }},
        {"nothing", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        transport.Open();
        CacheCardData(transport);
        transport.Close();
        c.change();
        transport.Open();
        // The label is turned into a std::string because comparing two char pointers would compare
        // addresses, not text.
        EXPECT_EQ(transport.Block().CacheValid(), std::string(c.what) == "nothing");
        transport.Close();
    }
}

TEST_F(PcscTransportTest, AReaderHeldElsewhereGivesASharingViolationAfterItsTries) {
    PassThroughTransport holder(reader_->Name());
    holder.Open();
    testing_support::FakeClock clock;
    // Set after the holder has opened, so only the second transport's tries run on the fake clock.
    // Its 100 pauses of 10 ms add up to 1000 ms there without the test having to sit through them.
    platform::SetClock(&clock);
    PassThroughTransport second(reader_->Name());
    const std::uint64_t start = clock.SteadyMs();
    const C_ZkaSigResult result = OpenFailure(second);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.errorBytes, Bytes({0x02}));
    EXPECT_EQ(clock.SteadyMs() - start, 1000u) << "100 tries, 10 ms apart";
    EXPECT_EQ(CountLines("C_ZKASIG: Can't connect card"), 100);
    holder.Close();
    // The platform holds a plain pointer to a local object, so it must be cleared before the clock
    // goes out of scope.
    platform::SetClock(nullptr);
    EXPECT_EQ(OpenFailure(second).code, 0) << "free again";
    second.Close();
}

TEST_F(PcscTransportTest, PassThroughAnswersAndAFailedControlCallReconnects) {
    if (reader_->Served()) GTEST_SKIP() << "fails an exchange with the test reader's control";
    PassThroughTransport transport(reader_->Name());
    std::size_t length = 0;
    std::uint16_t status = 0;
    EXPECT_THROW(transport.SendCtCommand(1, Hex("20 13 00 46 00"), length, status), C_ZkaSigException)
        << "not connected: 1, 01";
    transport.Open();
    ASSERT_EQ(transport.SendCtCommand(1, Hex("20 13 00 46 00"), length, status), 0);
    EXPECT_EQ(status, 0x9000);
    EXPECT_EQ(transport.AnswerBuffer().size(), length);
    EXPECT_EQ(transport.AnswerBuffer().substr(0, 1), Hex("46"));
    ASSERT_EQ(transport.SendCtCommand(0, Hex("00 A4 04 0C 06 D2 76 00 00 66 01"), length, status), 0);
    EXPECT_EQ(status, 0x9000) << "the signature application is there";

    // The cache is made valid first, as otherwise the check after the failure could not tell an
    // invalidated cache from one that was never filled.
    CacheCardData(transport);
    ASSERT_EQ(Driver().FailNextExchange(), 0u);
    // On an open transport a failed exchange is reported by the return value, -128, whereas the
    // call before Open threw. The failed command is not repeated by the transport; the caller
    // sends it again, and the failure applies to one exchange only.
    EXPECT_EQ(transport.SendCtCommand(1, Hex("20 13 00 46 00"), length, status), -128);
    EXPECT_TRUE(transport.Connected()) << "reconnected at once";
    EXPECT_FALSE(transport.Block().CacheValid());
    EXPECT_EQ(transport.SendCtCommand(1, Hex("20 13 00 46 00"), length, status), 0);
    transport.Close();
}

TEST_F(PcscTransportTest, TheServicesPassThroughRefusesShortCommands) {
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    // A direct connection with protocol 0 talks to the reader without negotiating with the card,
    // and bypasses the transport class, so the raw frames of the control call can be checked.
    ASSERT_EQ(SCardConnectA(context, reader_->Name().c_str(), SCARD_SHARE_DIRECT, 0, &card, &protocol), SCARD_S_SUCCESS);
    BYTE out[300];
    DWORD returned = 0;
    // Two bytes hold just the two addresses and no command behind them.
    const BYTE twoBytes[] = {0x01, 0x02};
    EXPECT_EQ(SCardControl(card, CM_IOCTL_EXEC_CTAPI, twoBytes, 2, out, sizeof out, &returned),
              static_cast<LONG>(ERROR_INVALID_FUNCTION));
    // The frame is the terminal's address 01, the host's 02, then the command. The answer starts
    // with the result 00 and has the addresses the other way round, 02 01, as the sender is now
    // the terminal.
    const BYTE status[] = {0x01, 0x02, 0x20, 0x13, 0x00, 0x46, 0x00};
    ASSERT_EQ(SCardControl(card, CM_IOCTL_EXEC_CTAPI, status, sizeof status, out, sizeof out, &returned), SCARD_S_SUCCESS);
    // Three leading bytes and two status bytes are the least a full answer can have. The assertion
    // also keeps the subtraction for the last two bytes inside the buffer.
    ASSERT_GE(returned, 5u);
    EXPECT_EQ(ByteString(reinterpret_cast<char*>(out), 3), Hex("00 02 01")) << "result, then host and terminal";
    EXPECT_EQ(ByteString(reinterpret_cast<char*>(out) + returned - 2, 2), Hex("90 00"));
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    SCardReleaseContext(context);
}

// --- the waits ---

struct WaitOutcome {
    // The starting value -1 is none of the codes the tests expect, so an outcome that was never
    // filled in cannot pass for a success.
    int code = -1;
    int event = -1;
    ByteString err;
};

std::future<WaitOutcome> WaitAsync(const std::string& reader, int timeoutMs, int event) {
    // The launch policy forces a thread of its own. A deferred task would never become ready under
    // wait_for, and nothing could cancel it while it ran. Capturing by copy gives the thread its
    // own reader name, so the caller's string may go away first.
    return std::async(std::launch::async, [=] {
        WaitOutcome outcome;
        outcome.event = event;
        // The length goes in as the buffer's capacity and comes back as the bytes used; an answer
        // of 03 03 returns 2.
        int errLen = 6;
        unsigned char err[6] = {};
        outcome.code = zka_sig_wait_reader_event(reader.c_str(), timeoutMs, &outcome.event, &errLen, err);
        // Clamping to 0 through 6 keeps the copy inside the array whatever length came back.
        outcome.err.assign(reinterpret_cast<char*>(err), static_cast<std::size_t>(std::clamp(errLen, 0, 6)));
        return outcome;
    });
}

// Cancels until the wait has ended (a cancel before the wait runs finds nothing to end).
WaitOutcome CancelUntilEnded(const std::string& reader, std::future<WaitOutcome>& wait) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    // One cancel is not enough: CancelCardEventWaits does nothing when no wait is registered and
    // leaves no mark for a later one. Repeating it every 20 ms catches the wait once it has
    // started.
    while (wait.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "the wait did not end";
            // Returning is no way out here, because the destructor of a future from std::async
            // blocks until its thread ends, and that thread is the one that hangs.
            std::abort();
        }
        int errLen = 6;
        unsigned char err[6] = {};
        // A cancel that finds no wait still returns 0, so the rounds before the wait starts pass
        // this check too.
        EXPECT_EQ(zka_sig_cancel_wait_reader_event(reader.c_str(), &errLen, err), 0);
    }
    return wait.get();
}

TEST_F(PcscTransportTest, AWaitEndsWithTheCardsChangeItsTimeOrACancelOnBothRoads) {
    for (const bool opened : {false, true}) {
        SCOPED_TRACE(opened ? "through the opened transport" : "through the reader observer");
        int ctHandle = 0;
        // Open leaves the reader held by the library, so this pass runs the same steps on an
        // opened reader. The handle is closed at the end of the pass.
        if (opened) ctHandle = Open();
        // Cancelled from another thread: 3, 03 03, also without a time limit.
        auto wait = WaitAsync(reader_->Name(), 0, 0);
        // The event passed in is the state the caller already knows. With the card present and
        // event 0, WaitForCardEvent sees nothing new and keeps waiting, so this wait can end only
        // by the cancel.
        WaitOutcome outcome = CancelUntilEnded(reader_->Name(), wait);
        EXPECT_EQ(outcome.code, 3);
        EXPECT_EQ(outcome.err, Hex("03 03"));
        // Its time runs out: 3, 03 02.
        wait = WaitAsync(reader_->Name(), 150, 0);
        // With 150 ms left the first status round is min(150, 500) = 150 ms, so its timeout
        // already covers the whole limit and is reported as 03 02.
        outcome = wait.get();
        EXPECT_EQ(outcome.code, 3);
        EXPECT_EQ(outcome.err, Hex("03 02"));
        // Another value than 0 or 1 reports the state at once; a removal ends a wait for it.
        outcome = WaitAsync(reader_->Name(), 0, 2).get();
        // The value 2 equals neither state, so the first status call, made with an unaware state,
        // already satisfies the check for a present card and sets event to 0.
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.event, 0);
        wait = WaitAsync(reader_->Name(), 0, 0);
        while (!CardEventWaitRuns(reader_->Name())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The removal waits until the wait is registered. Had the card gone earlier, the first
        // status call would report the empty reader at once, and the test would pass without a
        // wait having been ended.
        ASSERT_EQ(reader_->Remove(), 0u);
        outcome = wait.get();
        EXPECT_EQ(outcome.code, 0);
        EXPECT_EQ(outcome.event, 1);
        // The next pass and its event 0 presuppose a card in the reader.
        ASSERT_EQ(reader_->Insert(KvCtApiCard::kSignature), 0u);
        if (opened) {
            EXPECT_EQ(zka_sig_close(ctHandle, nullptr, nullptr), 0);
        }
    }
    // Another reader's name: 3, 00 04, and no wait.
    WaitOutcome other = WaitAsync("VARNOX other 1", 0, 0).get();
    // The name is refused before waiting starts. Timeout 0 means no limit, so a wait on a reader
    // that does not exist would ask again and again, and get() would not return.
    EXPECT_EQ(other.code, 3);
    EXPECT_EQ(other.err, Hex("00 04"));
    int errLen = 6;
    unsigned char err[6] = {};
    EXPECT_EQ(zka_sig_cancel_wait_reader_event("VARNOX other 1", &errLen, err), 3);
}

// The reader observers' contexts go with the library's unload, on the machine they were made on: a
// process that names another machine later (as the tests' roots do) never calls it for them.
TEST_F(PcscTransportTest, TheLibrarysUnloadReleasesTheReaderObserversOnTheirMachine) {
    // A wait that still runs is cancelled and keeps its observer.
    auto wait = WaitAsync(reader_->Name(), 0, 0);
    // ObserverWait counts the wait on its observer before the wait enters its slot. A release in
    // between would keep the observer but find nothing to cancel, and this wait without a limit
    // would run on.
    ASSERT_TRUE(testing_support::Eventually([&] { return CardEventWaitRuns(reader_->Name()); }));
    ReleaseReaderObservers();
    ASSERT_EQ(wait.wait_for(kBound), std::future_status::ready) << "the release did not cancel the wait";
    const WaitOutcome outcome = wait.get();
    EXPECT_EQ(outcome.code, 3);
    EXPECT_EQ(outcome.err, Hex("03 03"));
    // The observer kept by the release serves this wait as well. It ends with 03 02 and not 03 03
    // because the last wait to leave a slot clears the cancelled flag.
    EXPECT_EQ(WaitAsync(reader_->Name(), 50, 0).get().err, Hex("03 02"));

    // Now no wait runs, so the observers can be released while the process still names the machine
    // their contexts came from.
    ZkaSigLibraryUnload();
    {
        testing_support::ScopedRoot later;
        // The map should be empty by now. An observer left in it would be destroyed here, and its
        // destructor would release its context through the later machine.
        ReleaseReaderObservers();
        EXPECT_FALSE(std::filesystem::exists(later.path() / "syshost.sock")) << "an observer called the later machine";
    }
    // Loaded again after the inner scope has ended, so that the library starts under the test's
    // own root and not the later one.
    ZkaSigLibraryLoad();
}

TEST_F(PcscTransportTest, AKilledProcessWhoseEntryWaitsFreesTheReader) {
    ChildProcess worker(kWorker, {"pend", reader_->Name()});
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!reader_->ExchangePending() && std::chrono::steady_clock::now() < deadline) {
        // Wait with 0 merely polls. A worker that ended by itself fails the test here instead of
        // using up the whole bound.
        ASSERT_EQ(worker.Wait(0), STILL_ACTIVE);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The loop also ends at its deadline, so the pending exchange has to be confirmed before the
    // worker is killed.
    ASSERT_TRUE(reader_->ExchangePending());
    worker.Kill();
    PassThroughTransport transport(reader_->Name());
    C_ZkaSigResult result;
    // The reader need not be free the moment Kill returns, so opening is tried until it succeeds.
    // Both loops share one deadline, which limits them together to about 30 seconds.
    do {
        result = OpenFailure(transport);
    } while (result.code != 0 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(result.code, 0) << "the reader stays held";
    EXPECT_FALSE(reader_->ExchangePending());
    std::size_t length = 0;
    std::uint16_t status = 0;
    EXPECT_EQ(transport.SendCtCommand(1, Hex("20 13 00 46 00"), length, status), 0);
    transport.Close();
}

TEST_F(PcscTransportTest, ASecondUserGetsABlockAndKeeperOfItsOwn) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    // The other user's processes need to enter and read the test's root directory, which holds
    // what the helpers work with.
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    PassThroughTransport mine(reader_->Name());
    // This session makes the current user's blocks. They outlive the Close, so the refusals below
    // concern blocks that exist.
    mine.Open();
    mine.Close();
    const std::string uid = std::to_string(users.Uid(0));
    ChildProcess other(kWorker, {"--as-uid", uid, "open", reader_->Name()});
    ASSERT_EQ(other.Wait(), 0u) << "the other user's session";
    ChildProcess ownBlock(kWorker, {"--as-uid", uid, "open-block", BlockName(users.Uid(0))});
    EXPECT_EQ(ownBlock.Wait(), 0u) << "its own keeper holds its own block";
    ChildProcess myBlock(kWorker, {"--as-uid", uid, "open-block", BlockName()});
    // Access denied, unlike a name that is not found, shows that the block is there and closed to
    // the other user.
    EXPECT_EQ(myBlock.Wait(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    ChildProcess myCode(kWorker, {"--as-uid", uid, "open-block", ZkaCodeBlockName("Local\\", platform::CurrentUserId())});
    EXPECT_EQ(myCode.Wait(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

// Another user who makes this user's blocks first (open to him, with his bytes): neither the keeper
// nor the API uses them, and once he is gone the user's own keeper makes blocks only the user opens.
TEST_F(PcscTransportTest, BlocksAnotherUserMadeFirstAreRefusedByTheKeeperAndTheApi) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    const std::string uid = std::to_string(users.Uid(0));
    const std::string code = ZkaCodeBlockName("Local\\", platform::CurrentUserId());
    struct Case {
        const char* what;
        // A flat list of pairs, name then size, which is why the loops below advance by two.
        std::vector<std::string> planted;  // name and size of each block
    };
    const Case cases[] = {
        {"the code", {code, "20"}},
        {"the info block", {BlockName(), "4176"}},
        {"both", {code, "20", BlockName(), "4176"}},
    };
    for (const Case& c : cases) {
        // The planters are kept in a vector because a planted block lives only as long as the
        // process that holds it.
        std::vector<std::unique_ptr<ChildProcess>> planters;
        for (std::size_t i = 0; i < c.planted.size(); i += 2) {
            planters.push_back(std::make_unique<ChildProcess>(
                kWorker, std::vector<std::string>{"--as-uid", uid, "plant", c.planted[i], c.planted[i + 1], "42"}));
            const std::string name = c.planted[i];
            // The child starts on its own time, so the keeper may run only once the planted block
            // can be seen; otherwise it could make the block first.
            ASSERT_TRUE(testing_support::Eventually([&] {
                HANDLE block = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
                if (block != nullptr) CloseHandle(block);
                return block != nullptr;
            })) << c.what;
        }
        ChildProcess keeper("infokeeper", {reader_->Name()});
        EXPECT_EQ(keeper.Wait(30000), 8u) << c.what << ": the keeper keeps no block of another user";
        // Counted after the keeper has ended, so the difference covers the transport alone. It is
        // one line also when both blocks are planted.
        const int before = CountLines("C_ZKASIG: Block of another user refused");
        PassThroughTransport transport(reader_->Name());
        const C_ZkaSigResult failed = OpenFailure(transport);
        EXPECT_EQ(failed.code, 1) << c.what;
        EXPECT_EQ(failed.errorBytes, ByteString(1, '\xFF')) << c.what;
        EXPECT_EQ(CountLines("C_ZKASIG: Block of another user refused"), before + 1) << c.what;
        for (auto& planter : planters) planter->Kill();
        for (std::size_t i = 0; i < c.planted.size(); i += 2) {
            const std::string name = c.planted[i];
            // The names must be free before the next case, which may plant a different set. A
            // block left over would cause a refusal that the case did not intend.
            ASSERT_TRUE(testing_support::Eventually([&] {
                HANDLE block = OpenFileMappingA(FILE_MAP_READ, FALSE, name.c_str());
                if (block != nullptr) CloseHandle(block);
                return block == nullptr;
            })) << c.what << ": the other user's block goes with him";
        }
    }
    // With the other user's blocks gone, the user's own keeper makes them, for the user alone.
    PassThroughTransport transport(reader_->Name());
    transport.Open();
    transport.Close();
    for (const std::string& name : {BlockName(), code}) {
        ChildProcess other(kWorker, {"--as-uid", uid, "open-block", name});
        EXPECT_EQ(other.Wait(), static_cast<DWORD>(ERROR_ACCESS_DENIED)) << name;
    }
}

// The code a session leaves with the card is its user's: another user's verify or code, wrong or
// right (read here from the user's own block, as if he had learned it), is refused and leaves the
// code and the card as they were, so the user's next session finds its card as it left it.
TEST_F(PcscTransportTest, AnotherUserNeitherUsesNorWipesTheCodeLeftWithTheCard) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    PassThroughTransport transport(reader_->Name());
    transport.Open();
    // Without a valid cache Close would leave no code with the card, and there would be nothing
    // for the other user to attack or spoil.
    CacheCardData(transport);
    transport.Close();
    HANDLE block = OpenFileMappingA(FILE_MAP_READ, FALSE, ZkaCodeBlockName("Local\\", platform::CurrentUserId()).c_str());
    ASSERT_NE(block, nullptr);
    const auto* bytes = static_cast<const std::uint8_t*>(MapViewOfFile(block, FILE_MAP_READ, 0, 0, kZkaCodeBlockSize));
    ASSERT_NE(bytes, nullptr);
    // The bytes are copied into text while the view is still mapped; the pointer is invalid after
    // UnmapViewOfFile.
    const std::string code = testing_support::HexBytes(bytes, kZkaCodeBlockSize);
    UnmapViewOfFile(bytes);
    CloseHandle(block);
    // Two hex digits make one byte, so this has the length of a real code and can be refused only
    // for its value or its sender.
    const std::string wrong(2 * kZkaCodeBlockSize, 'F');
    const std::string uid = std::to_string(users.Uid(0));
    const struct {
        const char* what;
        const char* attribute;
        std::string value;
    } cases[] = {
        {"a wrong verify", "7BA03", wrong},
        {"the right code", "7BA03", code},
        {"a code of his own", "7BA02", wrong},
    };
    for (const auto& c : cases) {
        ChildProcess other(kWorker, {"--as-uid", uid, "set-attr", reader_->Name(), c.attribute, c.value});
        // All three cases expect the same exit code, so the right code gets the other user no
        // different answer from a wrong one.
        EXPECT_EQ(other.Wait(), 30u) << c.what;
    }
    // The user's own session is the proof: had the code been replaced or used up, or the card
    // reset, this Open would find the cache invalid.
    transport.Open();
    EXPECT_TRUE(transport.Block().CacheValid()) << "the card was neither reset nor its code used up";
    transport.Close();
}

}  // namespace
}  // namespace quillet_testing
