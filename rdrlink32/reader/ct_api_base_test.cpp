/*
 * Exercises opening, exchanging data, closing and handing over a reader, with scripted device
 * states in place of hardware. Each call of MakeReader gives a separate reader object, but the
 * objects meet in the same named mutexes, named events and owner cell, so two of them in one
 * process can play holder and rival, or service and application. A test opens one side with
 * CtInit, lets the other side try, then checks the result code, the owner cell, the events and the
 * German log text. Where the service has to react while CtInit is still waiting, a second thread
 * plays it, and a replaced clock shortens the long waits.
 */
#include "rdrlink32/reader/ct_api_base.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/cardaccess/reader_port_mgr.h"
#include "platform/base/clock.h"
#include "platform/base/current_ids.h"
#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "testing/fake_clock.h"
#include "testing/rdrlink32/reader_test_fixture.h"
#include "testing/simulated_user.h"

namespace {

using namespace rdrlink_test;

const Bytes kGetStatus = {0x20, 0x13, 0x00, 0x80, 0x00};

TEST_F(ReaderTest, OpenDataCloseAndTheTerminalNumberRules) {
    auto state = NewState();
    auto reader = MakeReader(state);
    // The terminal number tells a fresh reader from a closed one: 0 before the first CT_INIT,
    // kCtnClosed after a CT_CLOSE. CT_DATA gives ERR_HTSI in both states.
    EXPECT_EQ(reader->GetCtn(), 0);
    EXPECT_EQ(reader->GetOwnerPid(), PID_NOT_VALID);
    EXPECT_EQ(Data(*reader, 0, 1, kGetStatus).result, ERR_HTSI) << "CT_DATA on a never-opened reader";

    ASSERT_EQ(reader->CtInit(1, 52), CT_OK);
    EXPECT_EQ(reader->GetOpenerKind(), eOpenerApplication);
    EXPECT_EQ(reader->GetOwnerPid(), GetCurrentProcessId());
    EXPECT_EQ(reader->GetModelClass(), eModelPinPad) << "the identity decides the model class";
    CMemBlock id;
    ASSERT_TRUE(CReaderPortMgr::ReadIdBytes(eReaderTypeUsbFirst, id));
    EXPECT_EQ(id.ToString(), "KV PP 2.10");
    EXPECT_EQ(reader->GetReaderIdentity().ToString(), "KV PP 2.10");

    // The repeated opening succeeds but changes nothing: the reader keeps terminal number 1 and
    // port 52 of the first call, not 2 and 53. One CtClose is therefore enough below.
    EXPECT_EQ(reader->CtInit(2, 53), CT_OK) << "a second CT_INIT in the same process";
    EXPECT_EQ(reader->GetCtn(), 1);
    EXPECT_EQ(reader->GetPort(), 52);

    DataResult status = Data(*reader, 1, 1, kGetStatus);
    EXPECT_EQ(status.result, CT_OK);
    // A data object with tag 80, length 1 and value 05, followed by the status 90 00.
    EXPECT_EQ(status.answer, "80 01 05 90 00 ");
    EXPECT_EQ(status.sad, 1) << "the answer comes from the terminal";

    EXPECT_EQ(reader->CtClose(), CT_OK);
    EXPECT_EQ(reader->GetCtn(), kCtnClosed);
    EXPECT_EQ(reader->GetOwnerPid(), PID_NOT_VALID);
    EXPECT_EQ(state->closes, 1);
    EXPECT_EQ(Data(*reader, 1, 1, kGetStatus).result, ERR_HTSI);
    EXPECT_EQ(reader->CtClose(), CT_OK) << "closing a closed reader";
    EXPECT_NE(channel_.Log().find("CT_Close () auf geschlossene CTAPI!"), std::string::npos);

    // CTN 7000 skips the module enumeration: no GET STATUS 46 at opening.
    state->commands.clear();
    // The recorded commands were cleared first, so the loop sees only what this opening sent and
    // not the enumeration of the opening with terminal number 1.
    ASSERT_EQ(reader->CtInit(7000, 52), CT_OK);
    for (const Bytes& c : state->commands) EXPECT_NE(c, Bytes({0x20, 0x13, 0x00, 0x46, 0x00}));
    reader->CtClose();
}

TEST_F(ReaderTest, AHeldReaderIsBusyAndAFailedOpeningUndoesItself) {
    // The two objects have device states of their own, so the refusal can come only from what they
    // share by name, not from the device.
    auto holder = MakeReader(NewState());
    auto second = MakeReader(NewState());
    ASSERT_EQ(holder->CtInit(1, 52), CT_OK);
    EXPECT_EQ(second->CtInit(2, 52), ERR_CT_BUSY);
    EXPECT_EQ(second->GetCtn(), kCtnClosed);
    EXPECT_FALSE(second->IsOpen());
    // Both objects live in this process, so the cell read through the refused one shows this
    // process id. A failed CtInit that cleared the cell would leave PID_NOT_VALID here and take
    // the reader from its holder.
    EXPECT_EQ(second->GetOwnerPid(), GetCurrentProcessId()) << "the holder's cell is untouched";
    EXPECT_NE(channel_.Log().find("Belegt"), std::string::npos);
    ASSERT_EQ(holder->CtClose(), CT_OK);
    EXPECT_EQ(second->CtInit(2, 52), CT_OK);
    second->CtClose();

    // A reader that refuses the connection: -40, and the reader is free again.
    auto refusedState = NewState();
    refusedState->openRefused = true;
    auto refused = MakeReader(refusedState);
    EXPECT_EQ(refused->CtInit(1, 52), ERR_CT_CONNECT);
    EXPECT_EQ(refused->GetOwnerPid(), PID_NOT_VALID);
    // Opening through another object shows that the refused attempt left neither a lock nor the
    // owner cell behind.
    EXPECT_EQ(second->CtInit(2, 52), CT_OK);
    second->CtClose();
}

// Watches a service reader's request-release event and closes it, as the PC/SC service does.
class ServiceThread {
public:
    explicit ServiceThread(CCtApiBase& service) : service_(service) {
        // Started in the constructor's body, when both flags already have their initial values.
        // The wait is cut into slices of 20 ms so that the loop notices stop_ soon even if no
        // request ever comes.
        thread_ = std::thread([this] {
            HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, "XX_CTAPI_PCSC_REQ_RELEASE_USB01");
            while (!stop_) {
                // The IsOpen check keeps a request that is still signalled from closing the reader
                // a second time.
                if (WaitForSingleObject(release, 20) == WAIT_OBJECT_0 && service_.IsOpen()) {
                    service_.CtClose();
                    // Set after CtClose has returned, so true means the close is complete.
                    released_ = true;
                }
            }
            CloseHandle(release);
        });
    }
    // The thread uses the service by reference, so it has to be joined before the service object
    // goes. The watcher therefore belongs in a scope inside the service's.
    ~ServiceThread() {
        stop_ = true;
        thread_.join();
    }
    bool Released() const { return released_; }

private:
    CCtApiBase& service_;
    std::atomic<bool> stop_{false}, released_{false};
    std::thread thread_;
};

TEST_F(ReaderTest, TheServiceGivesTheReaderUpWhenAnApplicationAsks) {
    auto service = MakeReader(NewState());
    auto application = MakeReader(NewState());
    // 5301 lies between kCtnServiceFirst and kCtnServiceLast, which makes this opening the
    // service's and sets the PC/SC-active event checked below.
    ASSERT_EQ(service->CtInit(5301, 52), CT_OK);
    EXPECT_EQ(service->GetOpenerKind(), eOpenerService);
    HANDLE active = OpenEventA(SYNCHRONIZE, FALSE, "XX_CTAPI_PCSC_IS_ACTIVE_USB01");
    EXPECT_EQ(WaitForSingleObject(active, 0), WAIT_OBJECT_0);

    // No watcher runs yet, so nothing could answer a release request. The call has to fail by the
    // terminal number's own rule and leave the service open.
    EXPECT_EQ(application->CtInit(kCtnLowestPriority, 52), ERR_CT_NOT_RELEASED)
        << "lowest priority never asks";
    EXPECT_TRUE(service->IsOpen());
    {
        // Has to run before CtInit is called, because CtInit blocks this thread until the service
        // has let go or the polls are used up.
        ServiceThread watcher(*service);
        EXPECT_EQ(application->CtInit(1, 52), CT_OK);
        EXPECT_TRUE(watcher.Released());
    }
    // An application holds the reader now, so the event that marks the service as active has to be
    // clear again.
    EXPECT_EQ(WaitForSingleObject(active, 0), WAIT_TIMEOUT);
    EXPECT_EQ(application->GetOwnerPid(), GetCurrentProcessId());
    application->CtClose();
    CloseHandle(active);
}

TEST_F(ReaderTest, AServiceThatKeepsTheReaderGivesNotReleased) {
    auto service = MakeReader(NewState());
    auto application = MakeReader(NewState());
    ASSERT_EQ(service->CtInit(5310, 52), CT_OK);
    {
        testing_support::FakeClock clock;  // the 200 polls of 100 ms pass at once
        EXPECT_EQ(application->CtInit(1, 52), ERR_CT_NOT_RELEASED);
    }
    EXPECT_NE(channel_.Log().find("## PCSC hat die Kontrolle NICHT abgegeben ##"), std::string::npos);
    HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, "XX_CTAPI_PCSC_REQ_RELEASE_USB01");
    // A request left signalled would make the service give the reader up later, when no
    // application is waiting for it.
    EXPECT_EQ(WaitForSingleObject(release, 0), WAIT_TIMEOUT) << "the request is withdrawn";
    CloseHandle(release);
    EXPECT_TRUE(service->IsOpen());
    EXPECT_EQ(application->CtInit(kCtnLowestPriority, 52), ERR_CT_NOT_RELEASED);
    service->CtClose();
    // The lowest priority number is refused only while the service holds the reader. Once it is
    // free, the same call succeeds.
    EXPECT_EQ(application->CtInit(kCtnLowestPriority, 52), CT_OK) << "against a free reader it opens";
    application->CtClose();
}

// The wait for the service is bounded: when the CT_DATA mutex cannot be had back after it, the
// opening ends with the lock error instead of going on without the lock.
TEST_F(ReaderTest, TheHandOverWaitChecksTheLockItTakesBack) {
    auto service = MakeReader(NewState());
    auto application = MakeReader(NewState());
    ASSERT_EQ(service->CtInit(5301, 52), CT_OK);
    std::atomic<bool> done{false};
    std::atomic<bool> kept{false};
    std::thread keeper([&] {
        // Answers the release request by taking the CT_DATA mutex and keeping it.
        CMutexExt data;
        // The name is that of the reader's own CT_DATA mutex, so this object competes with the
        // application for the same lock.
        data.Create("MTX_CTDATA_USB01");
        HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, "XX_CTAPI_PCSC_REQ_RELEASE_USB01");
        // Opened with more than SYNCHRONIZE because the thread resets this event, while it only
        // waits on the release event.
        HANDLE active = OpenEventA(EVENT_ALL_ACCESS, FALSE, "XX_CTAPI_PCSC_IS_ACTIVE_USB01");
        while (!done && WaitForSingleObject(release, 20) != WAIT_OBJECT_0) {
        }
        if (!done) {
            // The order of these three steps matters. The mutex is taken before the active event
            // is cleared, so an opener that sees the service gone already finds the lock held. The
            // flag comes last, so the clock below lets the opener go on only when both are done.
            data.Lock(10000);
            ResetEvent(active);
            kept = true;
            while (!done) Sleep(1);
            // A mutex belongs to the thread that took it, so the keeper itself has to release it.
            data.Unlock(5);
        }
        CloseHandle(active);
        CloseHandle(release);
    });
    {
        // Fake time that still lets the other thread run: every sleep takes a real millisecond. While
        // the release request is out, the opening's time stands still until the keeper has answered
        // (bounded in real time), so its polls see the answer however late the keeper's thread runs.
        class YieldingClock : public platform::Clock {
        public:
            explicit YieldingClock(const std::atomic<bool>& kept)
                : kept_(kept), request_(OpenEventA(SYNCHRONIZE, FALSE, "XX_CTAPI_PCSC_REQ_RELEASE_USB01")) {
                // Installed when all members are initialised, since other threads may call the
                // clock from this moment on. The destructor takes it out again before closing the
                // handle that SleepMs uses.
                platform::SetClock(this);
            }
            ~YieldingClock() override {
                platform::SetClock(nullptr);
                CloseHandle(request_);
            }
            std::uint64_t SteadyMs() override { return ms_; }
            std::chrono::system_clock::time_point Now() override { return {}; }
            void SleepMs(std::uint32_t ms) override {
                // Only the opening's thread is held back. A sleep in the keeper's thread must
                // pass, or the keeper could end up waiting for its own answer.
                if (std::this_thread::get_id() == opener_ && WaitForSingleObject(request_, 0) == WAIT_OBJECT_0) {
                    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                    while (!kept_ && std::chrono::steady_clock::now() < bound)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                // Fake time advances by the full sleep while about one real millisecond passes, so
                // a poll of 100 ms counts as 100 ms for the opening's limits.
                ms_ += ms;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }

        private:
            const std::atomic<bool>& kept_;
            HANDLE request_;
            // Taken when the clock is built, which happens on the test's thread, the one that
            // calls CtInit.
            const std::thread::id opener_ = std::this_thread::get_id();
            std::atomic<std::uint64_t> ms_{1000};
        } clock(kept);
        EXPECT_EQ(application->CtInit(1, 52), ERR_CT_LOCK);
        // Ends the keeper's loop so that it unlocks the mutex. The join follows inside this scope,
        // while the clock and both flags still exist.
        done = true;
        keeper.join();
    }
    EXPECT_FALSE(application->IsOpen());
    // 258 is WAIT_TIMEOUT: the lock was waited for and not obtained.
    EXPECT_NE(channel_.Log().find("#ERROR: Locking CtClose/Mutant Data Failed (258)"), std::string::npos);
}

// The service's terminal numbers make a service only of a privileged user's process.
TEST_F(ReaderTest, AnUnprivilegedProcessWithTheServicesNumberIsAnApplication) {
    auto reader = MakeReader(NewState());
    {
        testing_support::SimulatedUser user(testing_support::kUnprivilegedUid);
        // Only the opening runs as the unprivileged user. The opener kind is decided there and
        // stays, so the checks after the scope still see an application although 5301 is a service
        // number.
        ASSERT_EQ(reader->CtInit(5301, 52), CT_OK);
    }
    EXPECT_EQ(reader->GetOpenerKind(), eOpenerApplication);
    HANDLE active = OpenEventA(SYNCHRONIZE, FALSE, "XX_CTAPI_PCSC_IS_ACTIVE_USB01");
    EXPECT_EQ(WaitForSingleObject(active, 0), WAIT_TIMEOUT);
    CloseHandle(active);
    EXPECT_NE(channel_.Log().find("ohne privilegierten Benutzer"), std::string::npos);
    reader->CtClose();
}

TEST_F(ReaderTest, InternalDestinationsOwnerCellAndCardTracking) {
    auto state = NewState();
    auto reader = MakeReader(state);
    // Asked before any CT_INIT: destination 100 answers on an unopened reader too, unlike the
    // terminal destination in the first test.
    DataResult owner = Data(*reader, 0, 100, {});
    EXPECT_EQ(owner.result, CT_OK);
    EXPECT_EQ(owner.answer, "00 00 00 0A ") << "exactly the owner cell, no stale buffer bytes";

    ASSERT_EQ(reader->CtInit(1, 52), CT_OK);
    // Six bytes cannot hold two handles of four bytes each. The answer 55 00 differs from the 55
    // 01 given for handles that are refused.
    EXPECT_EQ(Data(*reader, 1, 101, {1, 2, 3, 4, 5, 6}).answer, "55 00 ");

    // Both events are manual-reset, so a wait with timeout 0 reads the state without consuming it,
    // and the test has to reset cardEvent itself between two card changes.
    HANDLE cardEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE secondEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // A valid handle of the wrong kind, to show that being open in this process is not enough.
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    auto handleBytes = [](HANDLE first, HANDLE second) {
        // Each handle goes out as four bytes, lowest first: 0x12345678 becomes 78 56 34 12.
        DWORD a = HandleToULong(first), b = HandleToULong(second);
        return Bytes{static_cast<BYTE>(a),       static_cast<BYTE>(a >> 8), static_cast<BYTE>(a >> 16),
                     static_cast<BYTE>(a >> 24), static_cast<BYTE>(b),      static_cast<BYTE>(b >> 8),
                     static_cast<BYTE>(b >> 16), static_cast<BYTE>(b >> 24)};
    };
    // Values that are no settable event of this process are refused, never used.
    EXPECT_EQ(Data(*reader, 1, 101, handleBytes(mutex, nullptr)).answer, "55 01 ");
    EXPECT_EQ(Data(*reader, 1, 101, handleBytes(ULongToHandle(0x7FFFFF00), nullptr)).answer, "55 01 ");
    // A good first handle does not save the request: one bad handle refuses the pair.
    EXPECT_EQ(Data(*reader, 1, 101, handleBytes(cardEvent, ULongToHandle(0x12345678))).answer, "55 01 ");

    DataResult setup = Data(*reader, 1, 101, handleBytes(cardEvent, secondEvent));
    EXPECT_EQ(setup.answer, "90 00 ");
    EXPECT_EQ(setup.dad, 2);
    EXPECT_EQ(setup.sad, 101);
    // Removal signals cardEvent and leaves secondEvent clear. The insertion below signals both, so
    // cardEvent reports the change and secondEvent the presence of a card.
    ScriptedReader::SetCard(*state, false);
    EXPECT_EQ(WaitForSingleObject(cardEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(secondEvent, 0), WAIT_TIMEOUT);
    ResetEvent(cardEvent);
    ScriptedReader::SetCard(*state, true);
    EXPECT_EQ(WaitForSingleObject(cardEvent, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(secondEvent, 0), WAIT_OBJECT_0);
    // Zeros clear the tracking.
    EXPECT_EQ(Data(*reader, 1, 101, Bytes(8, 0)).answer, "90 00 ");
    // The tracking is cleared and the reader closed before the handles go, so no card change can
    // signal a handle that is already closed.
    reader->CtClose();
    CloseHandle(mutex);
    CloseHandle(secondEvent);
    CloseHandle(cardEvent);
}

}  // namespace
