// The smart-card subsystem across processes: a second process (scard_worker) holds the card,
// shared or exclusive, in a transaction or not, is killed in it, or guesses this process's handles.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "common/system/registry_values.h"
#include "common/system/service_manager.h"
#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "testing/child_process.h"
#include "testing/eventually.h"
#include "testing/scard_fixture.h"
#include "testing/system_users.h"

namespace {

using testing_support::ChildProcess;
namespace fs = std::filesystem;

constexpr const char* kWorker = "scard_worker";

class ScardProcesses : public testing_support::ScardTest {
protected:
    void SetUp() override {
        testing_support::ScardTest::SetUp();
        if (HasFatalFailure()) return;
        ready_ = CreateEventA(nullptr, TRUE, FALSE, "Global\\scard_worker_ready");
        go_ = CreateEventA(nullptr, TRUE, FALSE, "Global\\scard_worker_go");
        ASSERT_NE(ready_, nullptr);
        ASSERT_NE(go_, nullptr);
        ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context_), SCARD_S_SUCCESS);
    }
    void TearDown() override {
        SCardReleaseContext(context_);
        if (ready_ != nullptr) CloseHandle(ready_);
        if (go_ != nullptr) CloseHandle(go_);
    }
    // Starts a worker that holds the card and waits until it does.
    std::unique_ptr<ChildProcess> Holder(const char* share, const char* mode) {
        auto child = std::make_unique<ChildProcess>(kWorker, std::vector<std::string>{"hold", reader_.name, share, mode});
        EXPECT_TRUE(child->Started());
        EXPECT_EQ(WaitForSingleObject(ready_, 20000), WAIT_OBJECT_0) << "the worker never held the card";
        return child;
    }
    LONG Connect(DWORD share, SCARDHANDLE& card) {
        DWORD protocol = 0;
        return SCardConnectA(context_, reader_.name.c_str(), share, SCARD_PROTOCOL_T1, &card, &protocol);
    }
    // Connects exclusively as soon as another process's hold on the reader has gone (within the bound).
    LONG ConnectExclusiveOnceFree(SCARDHANDLE& card, std::chrono::seconds bound) {
        LONG rc = SCARD_E_SHARING_VIOLATION;
        auto deadline = std::chrono::steady_clock::now() + bound;
        while (rc == SCARD_E_SHARING_VIOLATION && std::chrono::steady_clock::now() < deadline) {
            rc = Connect(SCARD_SHARE_EXCLUSIVE, card);
            if (rc == SCARD_E_SHARING_VIOLATION) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return rc;
    }

    HANDLE ready_ = nullptr;
    HANDLE go_ = nullptr;
    SCARDCONTEXT context_ = 0;
};

TEST_F(ScardProcesses, AnotherProcessCannotUseGuessedHandles) {
    SCARDHANDLE card = 0;
    ASSERT_EQ(Connect(SCARD_SHARE_SHARED, card), SCARD_S_SUCCESS);
    ChildProcess guesser(kWorker, {"guess", std::to_string(context_), std::to_string(card)});
    EXPECT_EQ(guesser.Wait(), 0u) << "a handle of this process was honoured in another";
    EXPECT_EQ(SCardIsValidContext(context_), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::TestTransmit(card), SCARD_S_SUCCESS) << "the guesses changed nothing here";
}

TEST_F(ScardProcesses, SharedUseIsSharedAndExclusiveUseIsRefusedUntilTheHolderGoes) {
    auto sharer = Holder("shared", "plain");
    SCARDHANDLE card = 0;
    ASSERT_EQ(Connect(SCARD_SHARE_SHARED, card), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::TestTransmit(card), SCARD_S_SUCCESS);
    SCARDHANDLE refused = 0;
    EXPECT_EQ(Connect(SCARD_SHARE_EXCLUSIVE, refused), SCARD_E_SHARING_VIOLATION);
    SetEvent(go_);
    EXPECT_EQ(sharer->Wait(), 0u);
    ASSERT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    ResetEvent(go_);
    ResetEvent(ready_);

    auto exclusive = Holder("exclusive", "plain");
    EXPECT_EQ(Connect(SCARD_SHARE_SHARED, refused), SCARD_E_SHARING_VIOLATION);
    // A killed holder's connection goes with it, the card left as it is.
    auto before = testing_support::TestReaderCounts(reader_);
    exclusive->Kill();
    SCARDHANDLE after = 0;
    ASSERT_EQ(ConnectExclusiveOnceFree(after, std::chrono::seconds(20)), SCARD_S_SUCCESS);
    auto now = testing_support::TestReaderCounts(reader_);
    EXPECT_EQ(now.warmResets, before.warmResets);
    EXPECT_EQ(now.coldResets, before.coldResets);
    EXPECT_EQ(now.powerDowns, before.powerDowns);
}

TEST_F(ScardProcesses, ATransactionHoldsTheOtherProcessBackUntilItEnds) {
    auto holder = Holder("shared", "transaction");
    SCARDHANDLE card = 0;
    ASSERT_EQ(Connect(SCARD_SHARE_SHARED, card), SCARD_S_SUCCESS);
    auto begin = std::async(std::launch::async, [&] { return SCardBeginTransaction(card); });
    EXPECT_EQ(begin.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    SetEvent(go_);
    EXPECT_EQ(testing_support::ResultWithin(begin, [&] { SCardReleaseContext(context_); }), SCARD_S_SUCCESS);
    EXPECT_EQ(holder->Wait(), 0u);
    EXPECT_EQ(SCardEndTransaction(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(ScardProcesses, AProcessKilledInATransactionEndsIt) {
    auto holder = Holder("shared", "transaction");
    SCARDHANDLE card = 0;
    ASSERT_EQ(Connect(SCARD_SHARE_SHARED, card), SCARD_S_SUCCESS);
    auto before = testing_support::TestReaderCounts(reader_);
    auto begin = std::async(std::launch::async, [&] { return SCardBeginTransaction(card); });
    EXPECT_EQ(begin.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    holder->Kill();
    EXPECT_EQ(testing_support::ResultWithin(begin, [&] { SCardReleaseContext(context_); }), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::TestTransmit(card), SCARD_S_SUCCESS) << "the card was left as it was: no reset in between";
    EXPECT_EQ(testing_support::TestReaderCounts(reader_).warmResets, before.warmResets);
    EXPECT_EQ(SCardEndTransaction(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
}

TEST_F(ScardProcesses, ACardRemovedInATransactionReleasesTheWaiter) {
    auto holder = Holder("shared", "transaction");
    SCARDHANDLE card = 0;
    ASSERT_EQ(Connect(SCARD_SHARE_SHARED, card), SCARD_S_SUCCESS);
    auto begin = std::async(std::launch::async, [&] { return SCardBeginTransaction(card); });
    EXPECT_EQ(begin.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    ASSERT_EQ(testing_support::RemoveTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(testing_support::ResultWithin(begin, [&] { SCardReleaseContext(context_); }), SCARD_W_REMOVED_CARD);
    SetEvent(go_);
    EXPECT_EQ(holder->Wait(), 3u) << "the holder finds its card gone";
}

// The card taken out and another put in between two looks of the resource manager is a new card:
// the old connection is told the card was removed (also inside its transaction), a new connection
// powers the new card up and works.
TEST_F(ScardProcesses, ACardSwappedBetweenTwoLooksIsANewCard) {
    SCARDHANDLE card = 0;
    ASSERT_EQ(Connect(SCARD_SHARE_SHARED, card), SCARD_S_SUCCESS);
    ASSERT_EQ(testing_support::TestTransmit(card), SCARD_S_SUCCESS);
    for (const bool inTransaction : {false, true}) {
        SCOPED_TRACE(inTransaction ? "inside a transaction" : "between exchanges");
        if (inTransaction) {
            ASSERT_EQ(SCardBeginTransaction(card), SCARD_S_SUCCESS);
        }
        const auto powered = testing_support::TestReaderCounts(reader_).coldResets;
        ASSERT_EQ(testing_support::SwapTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_TRUE(testing_support::Eventually(
            [&] { return testing_support::TestTransmit(card) == SCARD_W_REMOVED_CARD; }));
        if (inTransaction) SCardEndTransaction(card, SCARD_LEAVE_CARD);
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        card = 0;
        LONG connected = SCARD_E_NO_SMARTCARD;
        EXPECT_TRUE(testing_support::Eventually([&] { return (connected = Connect(SCARD_SHARE_SHARED, card)) == SCARD_S_SUCCESS; }))
            << "the last connection answered " << std::hex << connected;
        EXPECT_EQ(testing_support::TestTransmit(card), SCARD_S_SUCCESS);
        EXPECT_GT(testing_support::TestReaderCounts(reader_).coldResets, powered);
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
}

// A card swapped so fast that the reader's tracking missed it is found unpowered by the next
// exchange; whoever powers it next, the other connections' card state is gone with the old card:
// they are told the card was reset instead of sending their next command to the new card.
TEST_F(ScardProcesses, ACardPoweredAgainUnderOtherConnectionsCountsAsResetForThem) {
    SCARDHANDLE first = 0, second = 0, third = 0;
    ASSERT_EQ(Connect(SCARD_SHARE_SHARED, first), SCARD_S_SUCCESS);
    ASSERT_EQ(Connect(SCARD_SHARE_SHARED, second), SCARD_S_SUCCESS);
    ASSERT_EQ(testing_support::TestTransmit(second), SCARD_S_SUCCESS);
    ASSERT_EQ(testing_support::SwapTestCardUnseen(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_NE(testing_support::TestTransmit(first), SCARD_S_SUCCESS) << "the new card is not powered";
    ASSERT_EQ(Connect(SCARD_SHARE_SHARED, third), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::TestTransmit(third), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::TestTransmit(second), SCARD_W_RESET_CARD);
    EXPECT_EQ(testing_support::TestTransmit(first), SCARD_W_RESET_CARD);
    for (SCARDHANDLE card : {first, second, third}) SCardDisconnect(card, SCARD_LEAVE_CARD);
}

// A card counts as mute only when it did not answer its power-up: one that met a busy reader is
// powered by the next connection, and a mute card is tried again on every connection.
TEST_F(ScardProcesses, OnlyACardThatDoesNotAnswerIsMuteAndAMuteCardIsTriedAgain) {
    ASSERT_EQ(testing_support::RemoveTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(testing_support::SetTestReaderBusy(reader_, 1), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(testing_support::InsertTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    SCARDHANDLE card = 0;
    EXPECT_EQ(Connect(SCARD_SHARE_SHARED, card), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::TestTransmit(card), SCARD_S_SUCCESS);
    SCardDisconnect(card, SCARD_LEAVE_CARD);

    ASSERT_EQ(testing_support::RemoveTestCard(reader_), static_cast<DWORD>(ERROR_SUCCESS));
    ASSERT_EQ(testing_support::InsertTestCard(reader_, {}), static_cast<DWORD>(ERROR_SUCCESS));
    const auto tried = testing_support::TestReaderCounts(reader_).coldResets;
    EXPECT_EQ(Connect(SCARD_SHARE_SHARED, card), SCARD_W_UNRESPONSIVE_CARD);
    EXPECT_EQ(Connect(SCARD_SHARE_SHARED, card), SCARD_W_UNRESPONSIVE_CARD);
    EXPECT_EQ(testing_support::TestReaderCounts(reader_).coldResets, tried + 2);
}

// What a process holds goes with the process, not with one of its connections: neither a process
// that closes its main connection and goes on over a smart-card channel it kept, nor one that ends
// while a child it forked keeps its descriptors, leaves the reader held exclusively.
TEST_F(ScardProcesses, WhatAProcessHoldsGoesWhenItEndsWhateverDescriptorsOutliveIt) {
    for (const char* mode : {"orphan-channel", "forked-holder"}) {
        SCOPED_TRACE(mode);
        std::string pidFile = (root() / "forked.pid").string();
        std::vector<std::string> arguments{mode, reader_.name};
        if (std::string(mode) == "forked-holder") arguments.push_back(pidFile);
        ChildProcess worker(kWorker, arguments);
        ASSERT_EQ(worker.Wait(), 0u);
        pid_t forked = 0;
        if (std::ifstream in(pidFile); in) in >> forked;
        SCARDHANDLE card = 0;
        LONG rc = ConnectExclusiveOnceFree(card, std::chrono::seconds(5));
        if (forked > 0) {
            ::kill(forked, SIGKILL);
            std::filesystem::remove(pidFile);
        }
        ASSERT_EQ(rc, SCARD_S_SUCCESS) << "the ended process still holds the reader";
        EXPECT_EQ(SCardDisconnect(card, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    }
}

TEST_F(ScardProcesses, OnlyPrivilegedUsersChangeTheReaderDatabaseButEveryUserUsesTheReaders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    testing_support::SystemUsers users(1);
    ASSERT_TRUE(users.Ok());
    ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    ChildProcess other(kWorker, {"--as-uid", std::to_string(users.Uid(0)), "unprivileged", reader_.name});
    EXPECT_EQ(other.Wait(), 0u) << "an unprivileged user changed the reader database, or could not use the reader";
}

// The reader's line as a second user holds it in a transaction: one whose holder makes no call on the
// card for 5 s ends (the card reset), so that the others' requests waiting for it go on; one whose
// holder keeps calling (or has a call of its own that lasts) stays its own.
class ScardLine : public ScardProcesses {
protected:
    void SetUp() override {
        ScardProcesses::SetUp();
        if (HasFatalFailure()) return;
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
        users_ = std::make_unique<testing_support::SystemUsers>(1);
        ASSERT_TRUE(users_->Ok());
        ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
        folder_ = root() / "holder";
        fs::create_directory(folder_);
        ASSERT_EQ(::chown(folder_.c_str(), users_->Uid(0), users_->Gid(0)), 0);
    }
    // The other user's worker, once it holds the card in its transaction.
    std::unique_ptr<ChildProcess> OtherUsersHolder(const char* mode) {
        auto child = std::make_unique<ChildProcess>(
            kWorker, std::vector<std::string>{"--as-uid", std::to_string(users_->Uid(0)), mode, reader_.name, folder_.string()});
        EXPECT_TRUE(child->Started());
        EXPECT_TRUE(testing_support::Eventually([&] { return fs::exists(folder_ / "ready"); }, std::chrono::seconds(20)))
            << "the other user's worker never began its transaction";
        return child;
    }
    std::string HostLog() {
        std::ifstream in(root() / "log" / "syshost.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::unique_ptr<testing_support::SystemUsers> users_;
    fs::path folder_;
};

TEST_F(ScardLine, AnIdleTransactionEndsAfterFiveSecondsAndTheWaitingRequestsGoOn) {
    SCARDHANDLE waiting = 0, beginning = 0, idle = 0;
    for (SCARDHANDLE* card : {&waiting, &beginning, &idle}) ASSERT_EQ(Connect(SCARD_SHARE_SHARED, *card), SCARD_S_SUCCESS);
    const auto resets = testing_support::TestReaderCounts(reader_).warmResets;
    auto holder = OtherUsersHolder("idle-holder");
    // The holder's last call came just before it was ready. A transmit waits for its transaction,
    // and behind it a transaction of another handle.
    const auto start = std::chrono::steady_clock::now();
    auto transmit = std::async(std::launch::async, [&] { return testing_support::TestTransmit(waiting); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto begin = std::async(std::launch::async, [&] { return SCardBeginTransaction(beginning); });
    const auto release = [&] { SCardReleaseContext(context_); };
    EXPECT_EQ(testing_support::ResultWithin(transmit, release), SCARD_S_SUCCESS);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(took.count(), 4500) << "the transaction ended before the holder had been idle for 5 s";
    EXPECT_LE(took.count(), 6500) << "the transmit waited on for the idle transaction";
    EXPECT_EQ(testing_support::ResultWithin(begin, release), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::TestTransmit(beginning), SCARD_S_SUCCESS);
    EXPECT_EQ(SCardEndTransaction(beginning, SCARD_LEAVE_CARD), SCARD_S_SUCCESS);
    EXPECT_EQ(testing_support::TestTransmit(waiting), SCARD_S_SUCCESS);
    // The card was reset: a handle that did not wait is told, as after any reset.
    EXPECT_EQ(testing_support::TestTransmit(idle), SCARD_W_RESET_CARD);
    EXPECT_EQ(testing_support::TestReaderCounts(reader_).warmResets, resets + 1);
    EXPECT_NE(HostLog().find("smart card: the transaction of process " + std::to_string(holder->Pid()) + " on \"" +
                             reader_.name + "\" ended after 5 s without a call on the card"),
              std::string::npos);
    std::ofstream(folder_ / "go").close();
    EXPECT_EQ(holder->Wait(), 0u) << "the holder's calls after the end did not answer as expected";
    for (SCARDHANDLE card : {waiting, beginning, idle}) SCardDisconnect(card, SCARD_LEAVE_CARD);
}

// The end of an idle transaction is a line of its holder's doing: written under his budget, as his
// other lines are. While his connections, one after another, spend that budget, the end is left out
// (and counted with his next line written) like the rest; the transaction ends all the same.
TEST_F(ScardLine, TheEndOfAnIdleTransactionIsWrittenUnderItsHoldersBudget) {
    SCARDHANDLE waiting = 0;
    ASSERT_EQ(Connect(SCARD_SHARE_SHARED, waiting), SCARD_S_SUCCESS);
    auto holder = OtherUsersHolder("idle-holder");
    const std::string uid = std::to_string(users_->Uid(0));
    ChildProcess lines(kWorker, {"--as-uid", uid, "lines-before-hello", "9"});
    auto transmit = std::async(std::launch::async, [&] { return testing_support::TestTransmit(waiting); });
    EXPECT_EQ(testing_support::ResultWithin(transmit, [&] { SCardReleaseContext(context_); }), SCARD_S_SUCCESS);
    EXPECT_EQ(lines.Wait(), 0u);
    const std::string log = HostLog();
    EXPECT_NE(log.find("request 0x"), std::string::npos) << "the holder's user wrote no lines";
    EXPECT_EQ(log.find("without a call on the card"), std::string::npos)
        << "the end was written beyond its holder's budget";
    EXPECT_NE(log.find("more lines of uid " + uid + " left out before it)"), std::string::npos);
    std::ofstream(folder_ / "go").close();
    EXPECT_EQ(holder->Wait(), 0u) << "the holder's calls after the end did not answer as expected";
    SCardDisconnect(waiting, SCARD_LEAVE_CARD);
}

TEST_F(ScardLine, AHolderThatKeepsCallingKeepsItsTransaction) {
    SCARDHANDLE card = 0;
    ASSERT_EQ(Connect(SCARD_SHARE_SHARED, card), SCARD_S_SUCCESS);
    auto holder = OtherUsersHolder("busy-holder");
    // Three transmits 4 s apart, a call that lasts 6 s, a transmit: about 18 s.
    const auto start = std::chrono::steady_clock::now();
    auto transmit = std::async(std::launch::async, [&] { return testing_support::TestTransmit(card); });
    EXPECT_EQ(testing_support::ResultWithin(transmit, [&] { SCardReleaseContext(context_); }), SCARD_S_SUCCESS);
    EXPECT_TRUE(fs::exists(folder_ / "ending")) << "this transmit went on inside the holder's transaction";
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(17));
    EXPECT_EQ(holder->Wait(), 0u) << "the holder lost its transaction";
    EXPECT_EQ(HostLog().find("without a call on the card"), std::string::npos);
    SCardDisconnect(card, SCARD_LEAVE_CARD);
}

// A reader whose driver refuses the manager's first open is never listed; the restart of the smart-card
// service that the PC/SC service asks for when a reader's name does not show up makes the manager read
// its reader list anew: the reader is listed, and the context an application held meanwhile stays.
TEST(ScardRestart, ARestartReadsTheReadersAnewAndKeepsTheContexts) {
    testing_support::ScopedRoot root;
    ASSERT_TRUE(registry_values::WriteDword(registry_values::Root::Machine, "SYSTEM\\CurrentControlSet\\Services\\KvScard",
                                            "RefuseOpens", 1));
    ASSERT_EQ(testing_support::PlugTestReader(), "");
    SCARDCONTEXT context = 0;
    ASSERT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &context), SCARD_S_SUCCESS);
    auto listed = [&] {
        char names[1024];
        DWORD length = sizeof names;
        return SCardListReadersA(context, nullptr, names, &length) == SCARD_S_SUCCESS;
    };
    const fs::path hostLog = root.path() / "log" / "syshost.log";
    auto logged = [&](const std::string& text) {
        std::ifstream in(hostLog);
        return std::string(std::istreambuf_iterator<char>(in), {}).find(text) != std::string::npos;
    };
    ASSERT_TRUE(testing_support::Eventually([&] { return logged("smart card: cannot open reader"); }));
    EXPECT_FALSE(listed());
    // As the PC/SC service repairs it: stop (refused: the resource manager always runs), then start.
    CServiceManager services;
    EXPECT_TRUE(services.Restart(nullptr, "scardsvr"));
    EXPECT_TRUE(testing_support::Eventually(listed, std::chrono::seconds(20)));
    EXPECT_TRUE(logged("smart card: reading the reader list anew"));
    EXPECT_EQ(SCardIsValidContext(context), SCARD_S_SUCCESS);
    SCardReleaseContext(context);
}

}  // namespace
