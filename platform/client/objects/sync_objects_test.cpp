#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/base/current_ids.h"
#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "platform/client/host/futex.h"
#include "platform/client/host/syshost_admin.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/objects/handle_table.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "testing/fake_clock.h"
#include "testing/scoped_env.h"
#include "testing/temp_root.h"
#include "testing/thread_activity.h"

namespace {

using SyncObjectsTest = testing_support::TempRootTest;

// Returns once a thread sleeps on the event or mutex, as its shared slot counts sleepers: what the
// test does next must find the waiter asleep, however late the machine ran its thread.
::testing::AssertionResult SleeperOn(HANDLE handle) {
    platform::client::SyncDescriptor sync = platform::client::HandleTable::Instance().Sync(handle);
    syshost::ObjectSlot* slot = platform::client::SlotAt(sync.table, sync.slot);
    if (slot == nullptr) return ::testing::AssertionFailure() << "not a shared object";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (slot->waiters.load() == 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return ::testing::AssertionFailure() << "nobody sleeps";
        std::this_thread::yield();
    }
    return ::testing::AssertionSuccess();
}

TEST_F(SyncObjectsTest, CreateOrOpenAndOpenOnlyFollowWindowsResults) {
    HANDLE first = CreateEventA(nullptr, TRUE, FALSE, "XX_CTAPI_CTAPI_INIT_OK_USB01");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    EXPECT_EQ(HandleToULong(first) % 4, 0u);

    HANDLE second = CreateEventA(nullptr, TRUE, TRUE, "XX_CTAPI_CTAPI_INIT_OK_USB01");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT) << "the existing event keeps its state";

    HANDLE opened = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, "XX_CTAPI_CTAPI_INIT_OK_USB01");
    ASSERT_NE(opened, nullptr);
    ASSERT_TRUE(SetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);

    struct Case {
        const char* what;
        std::function<HANDLE()> call;
        DWORD error;
    };
    const char* name = "XX_CTAPI_CTAPI_INIT_OK_USB01";
    Case cases[] = {
        {"open of a name nobody holds", [] { return OpenEventA(SYNCHRONIZE, FALSE, "nobody"); },
         ERROR_FILE_NOT_FOUND},
        {"mutex under an event's name", [&] { return CreateMutexA(nullptr, FALSE, name); },
         ERROR_INVALID_HANDLE},
        {"open of an event as mutex", [&] { return OpenMutexA(SYNCHRONIZE, FALSE, name); },
         ERROR_INVALID_HANDLE},
        {"unknown namespace", [] { return CreateEventA(nullptr, TRUE, FALSE, "Session\\1\\x"); },
         ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.call(), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }

    for (HANDLE h : {first, second, opened}) EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "XX_CTAPI_CTAPI_INIT_OK_USB01"), nullptr)
        << "gone with the last handle";
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(CloseHandle(first));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);

    platform::client::HostCounts counts;
    ASSERT_TRUE(platform::client::QueryHostCounts(counts));
    EXPECT_EQ(counts.objects, 0u);
}

TEST_F(SyncObjectsTest, TheHostTellsWhoseProcessMadeAnObject) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "made_here");
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ASSERT_NE(mutex, nullptr);
    for (HANDLE object : {event, mutex}) {
        std::uint32_t uid = 12345;
        ASSERT_TRUE(platform::GetObjectCreator(object, uid));
        EXPECT_EQ(uid, platform::CurrentUserId());
    }
    CloseHandle(mutex);
    std::uint32_t uid = 0;
    EXPECT_FALSE(platform::GetObjectCreator(mutex, uid)) << "closed";
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

TEST_F(SyncObjectsTest, NamespacesSeparateSessionsOnlyForLocalNames) {
    HANDLE global = CreateEventA(nullptr, TRUE, FALSE, "Global\\XX_PCSC_SERVICE_STARTED");
    HANDLE local = CreateEventA(nullptr, TRUE, FALSE, "Local\\MTX_CTDATA_KB01");
    ASSERT_NE(global, nullptr);
    ASSERT_NE(local, nullptr);
    HANDLE plain = OpenEventA(SYNCHRONIZE, FALSE, "XX_PCSC_SERVICE_STARTED");
    EXPECT_NE(plain, nullptr) << "plain names are the machine's, as Global\\ ones";
    EXPECT_EQ(OpenEventA(SYNCHRONIZE, FALSE, "MTX_CTDATA_KB01"), nullptr);

    // Another session sees the global name but not the first session's local one. The session is
    // fixed when the process connects, so a second connection is made for it.
    platform::client::DisconnectHost();
    {
        testing_support::ScopedEnv session("KAVIRA_SESSION_ID", "7");
        global = CreateEventA(nullptr, TRUE, FALSE, "Global\\XX_PCSC_SERVICE_STARTED");
        EXPECT_EQ(GetLastError(), ERROR_SUCCESS) << "the first connection's handles went with it";
        HANDLE other = OpenEventA(SYNCHRONIZE, FALSE, "Local\\MTX_CTDATA_KB01");
        EXPECT_EQ(other, nullptr);
    }
    CloseHandle(global);
}

TEST_F(SyncObjectsTest, ManualAndAutoResetEvents) {
    HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE autoReset = CreateEventA(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(autoReset, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0) << "manual stays set";
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT) << "auto resets on a wait";
    ResetEvent(manual);
    EXPECT_EQ(WaitForSingleObject(manual, 20), WAIT_TIMEOUT);

    // A set wakes a thread that sleeps; a set that a reset undoes at once still releases the sleeper.
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForSingleObject(manual, 60000); });
    EXPECT_TRUE(SleeperOn(manual));
    SetEvent(manual);
    ResetEvent(manual);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);

    // A pulse releases the current waiters and leaves the event unset.
    std::thread pulsed([&] { result = WaitForSingleObject(manual, 60000); });
    EXPECT_TRUE(SleeperOn(manual));
    PulseEvent(manual);
    pulsed.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);

    // Modifying needs the right to.
    HANDLE named = CreateEventA(nullptr, TRUE, FALSE, "XX_CTAPI_PCSC_IS_ACTIVE_USB01");
    HANDLE syncOnly = OpenEventA(SYNCHRONIZE, FALSE, "XX_CTAPI_PCSC_IS_ACTIVE_USB01");
    EXPECT_FALSE(SetEvent(syncOnly));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    for (HANDLE h : {manual, autoReset, named, syncOnly}) CloseHandle(h);
}

TEST_F(SyncObjectsTest, WaitForSeveralObjects) {
    HANDLE named = CreateEventA(nullptr, FALSE, FALSE, "XX_CTAPI_PCSC_REQ_RELEASE_USB02");
    HANDLE unnamed = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE both[] = {named, unnamed};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10), WAIT_TIMEOUT);

    std::thread setter([&] {
        EXPECT_TRUE(SleeperOn(unnamed));
        SetEvent(unnamed);
    });
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 60000), WAIT_OBJECT_0 + 1);
    setter.join();

    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT) << "all: one is still unset";
    SetEvent(named);
    EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(named, 0), WAIT_TIMEOUT) << "the wait for all took the auto event";

    HANDLE bogus = ULongToHandle(0x7FFFFFFC);
    EXPECT_EQ(WaitForSingleObject(bogus, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
    CloseHandle(named);
    CloseHandle(unnamed);
}

// Waiting for all of the same object twice is refused, as Windows refuses it: by the same handle or
// by two handles to one object. Waiting for any of them is allowed.
TEST_F(SyncObjectsTest, WaitForAllRefusesTheSameObjectTwice) {
    HANDLE autoSet = CreateEventA(nullptr, FALSE, TRUE, "XX_DUPLICATE_AUTO");
    HANDLE again = OpenEventA(SYNCHRONIZE, FALSE, "XX_DUPLICATE_AUTO");
    HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    struct Case {
        const char* what;
        std::vector<HANDLE> handles;
    } cases[] = {
        {"auto-reset event twice", {autoSet, autoSet}},
        {"two handles to one event", {autoSet, again}},
        {"manual-reset event twice among others", {manual, mutex, manual}},
        {"mutex twice", {mutex, mutex}},
    };
    for (const auto& c : cases) {
        SetLastError(0);
        EXPECT_EQ(WaitForMultipleObjects(static_cast<DWORD>(c.handles.size()), c.handles.data(), TRUE, 1000),
                  WAIT_FAILED)
            << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER) << c.what;
    }
    // Nothing was taken by the refused waits.
    EXPECT_EQ(WaitForSingleObject(autoSet, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex)) << "held once, not twice";
    HANDLE twice[] = {mutex, mutex};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, FALSE, 0), WAIT_OBJECT_0);
    ASSERT_TRUE(ReleaseMutex(mutex));
    for (HANDLE h : {autoSet, again, manual, mutex}) CloseHandle(h);
}

// A pulse that only a waiter for all of several objects could see, while the others are unset, is
// taken by nobody and leaves the auto-reset event unset.
TEST_F(SyncObjectsTest, PulseNobodyCanTakeLeavesAnAutoResetEventUnset) {
    HANDLE pulsed = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE other = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE both[] = {pulsed, other};
    std::atomic<DWORD> result{0xDEAD};
    std::thread waiter([&] { result = WaitForMultipleObjects(2, both, TRUE, 20000); });
    ASSERT_TRUE(SleeperOn(pulsed));
    ASSERT_TRUE(PulseEvent(pulsed));
    EXPECT_EQ(WaitForSingleObject(pulsed, 0), WAIT_TIMEOUT) << "the pulse stayed";
    ASSERT_TRUE(SetEvent(other));
    ASSERT_TRUE(SetEvent(pulsed));
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(pulsed, 0), WAIT_TIMEOUT) << "taken by the waiter";
    for (HANDLE h : {pulsed, other}) CloseHandle(h);
}

TEST_F(SyncObjectsTest, MutexOwnershipRecursionAndAbandonmentByAThread) {
    HANDLE mutex = CreateMutexA(nullptr, TRUE, "MTX_CTINIT_USB01");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "recursive";

    std::atomic<DWORD> result{0};
    std::atomic<BOOL> released{TRUE};
    std::atomic<DWORD> releaseError{0};
    std::thread other([&] {
        released = ReleaseMutex(mutex);
        releaseError = GetLastError();
        result = WaitForSingleObject(mutex, 0);
    });
    other.join();
    EXPECT_FALSE(released.load()) << "only the owner releases";
    EXPECT_EQ(releaseError.load(), ERROR_NOT_OWNER);
    EXPECT_EQ(result.load(), WAIT_TIMEOUT);

    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex)) << "released as often as taken";

    // A thread that ends holding the mutex leaves it abandoned for the next waiter.
    std::thread holder([&] { EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0); });
    holder.join();
    EXPECT_EQ(WaitForSingleObject(mutex, 1000), WAIT_ABANDONED_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0) << "and it is owned now";
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));

    // A waiter sleeps until the owner releases.
    ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    std::thread waiter([&] {
        result = WaitForSingleObject(mutex, 60000);
        ReleaseMutex(mutex);
    });
    EXPECT_TRUE(SleeperOn(mutex));
    ReleaseMutex(mutex);
    waiter.join();
    EXPECT_EQ(result.load(), WAIT_OBJECT_0);
    CloseHandle(mutex);
}

}  // namespace

namespace {

TEST_F(SyncObjectsTest, TimeOutsRunOnTheInstalledClock) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    testing_support::FakeClock clock;
    std::uint64_t before = clock.SteadyMs();
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(WaitForSingleObject(event, 50000), WAIT_TIMEOUT);
    EXPECT_GE(clock.SteadyMs() - before, 50000u);
    // Some hundred steps of the test clock take well under a second; the bound only tells them from
    // 50 real seconds, with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(40)) << "not 50 real seconds";
    CloseHandle(event);
}

// A handle value from outside input names an event only when this process holds one there with the
// right to set it.
TEST_F(SyncObjectsTest, ModifiableEventCheckTellsKindAndRight) {
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, "ModifiableCheck");
    HANDLE mutex = CreateMutexA(nullptr, FALSE, nullptr);
    HANDLE waitOnly = OpenEventA(SYNCHRONIZE, FALSE, "ModifiableCheck");
    ASSERT_NE(event, nullptr);
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(waitOnly, nullptr);
    EXPECT_TRUE(platform::IsModifiableEvent(event));
    EXPECT_FALSE(platform::IsModifiableEvent(mutex));
    EXPECT_FALSE(platform::IsModifiableEvent(waitOnly));
    EXPECT_FALSE(platform::IsModifiableEvent(nullptr));
    EXPECT_FALSE(platform::IsModifiableEvent(ULongToHandle(0x7FFFFFFC)));
    CloseHandle(waitOnly);
    CloseHandle(mutex);
    CloseHandle(event);
    EXPECT_FALSE(platform::IsModifiableEvent(event)) << "a closed handle names nothing";
}

// The pacing of a thread's sleeps: only wakes that changed neither a word nor a wake count count, the
// first kFreeWakes of them in a row cost nothing, then the thread sleeps on the counts; a count woken
// without moving makes it pause (a sleep on the words only its own process reaches, ended at once by
// a change of one); only a change ends the pacing, and a sleep that ran to its end is no wake.
TEST(WakePacer, EmptyWakesMoveTheSleepToTheCountsAndOnlyAChangeEndsIt) {
    using syshost::FutexResult;
    std::atomic<std::uint32_t> word{7}, count{3}, own{0};
    std::atomic<std::uint32_t>* words[] = {&word, &own};
    std::atomic<std::uint32_t>* counts[] = {&count, &own};
    const std::uint32_t seen[] = {7, 0};
    const std::uint32_t countsSeen[] = {3, 0};
    const syshost::WatchedWords watched{words, seen, counts, countsSeen, 2, 0, 1u << 1};
    syshost::WakePacer pacer;
    // A sleep that has run out already (it only tells the pacer what it slept on), then `result`.
    const auto sleeps = [&](unsigned times, FutexResult result) {
        for (unsigned i = 0; i < times; ++i) {
            pacer.Sleep(watched, syshost::MonotonicNowNs());
            pacer.After(result, watched);
        }
    };
    constexpr unsigned kFree = syshost::WakePacer::kFreeWakes;
    sleeps(kFree, FutexResult::Woken);
    EXPECT_FALSE(pacer.Paced()) << "the first empty wakes are free";
    sleeps(1, FutexResult::Woken);
    EXPECT_TRUE(pacer.Paced()) << "the next one moves the sleep to the counts";
    sleeps(5, FutexResult::Timeout);
    EXPECT_TRUE(pacer.Paced()) << "a sleep that ran out ends nothing";
    count = 4;
    sleeps(1, FutexResult::Woken);
    EXPECT_FALSE(pacer.Paced()) << "a wake by one who may change the object (a lost race) ends it";
    count = 3;
    sleeps(kFree + 1, FutexResult::Woken);
    ASSERT_TRUE(pacer.Paced());
    word = 8;
    sleeps(1, FutexResult::Woken);
    EXPECT_FALSE(pacer.Paced()) << "a change ends it";
    word = 7;

    // A count woken without moving: the next sleep is a pause, whatever its bound, 1 ms at first, and
    // each further such wake doubles it (1, 2, 4 ... 256 ms run out here; 500 ms next).
    sleeps(kFree + 2, FutexResult::Woken);
    const auto began = std::chrono::steady_clock::now();
    for (int pause = 0; pause < 9; ++pause) {
        EXPECT_EQ(pacer.Sleep(watched, syshost::MonotonicNowNs() + 5'000'000'000), FutexResult::Timeout);
        sleeps(1, FutexResult::Woken);
    }
    const auto paused = std::chrono::steady_clock::now() - began;
    EXPECT_GE(paused, std::chrono::milliseconds(511));
    EXPECT_LT(paused, std::chrono::seconds(3));
    std::thread changer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        own = 1;
        syshost::FutexWakeAll(&own);
    });
    const auto last = std::chrono::steady_clock::now();
    EXPECT_EQ(pacer.Sleep(watched, syshost::MonotonicNowNs() + 5'000'000'000), FutexResult::Woken);
    EXPECT_LT(std::chrono::steady_clock::now() - last, std::chrono::milliseconds(400))
        << "a change of a word of its own ends a pause";
    changer.join();
    pacer.After(FutexResult::Woken, watched);
    EXPECT_FALSE(pacer.Paced());
}

// A sleeper beside whose wake count there is a sleeper count (one who may change the object) sleeps on
// that count from its first sleep, counted there, so that a counted wake (which wakes the count only
// while a sleeper is counted) ends it at once and a wake of the word does not reach it; it leaves the
// sleeper count as it found it.
TEST(WakePacer, ASleeperWhoMayChangeTheObjectSleepsCountedOnItsWakeCount) {
    using syshost::FutexResult;
    std::atomic<std::uint32_t> word{7}, own{0};
    syshost::WakeCount wakes{};
    wakes.count = 3;
    std::atomic<std::uint32_t>* words[] = {&word, &own};
    std::atomic<std::uint32_t>* counts[] = {&wakes.count, &own};
    std::atomic<std::uint32_t>* sleepers[] = {&wakes.sleepers, nullptr};
    const std::uint32_t seen[] = {7, 0};
    const std::uint32_t countsSeen[] = {3, 0};
    const syshost::WatchedWords watched{words, seen, counts, countsSeen, 2, 0, 1u << 1, sleepers};
    syshost::WakePacer pacer;
    std::atomic<bool> woke{false};
    FutexResult result = FutexResult::Timeout;
    std::thread sleeper([&] {
        result = pacer.Sleep(watched, syshost::MonotonicNowNs() + 10'000'000'000);
        woke = true;
    });
    const auto began = std::chrono::steady_clock::now();
    while (wakes.sleepers.load() == 0 && std::chrono::steady_clock::now() - began < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(wakes.sleepers.load(), 1u) << "the sleeper counted itself";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke) << "nothing moved yet";
    syshost::FutexWakeAll(&word);  // a wake of the word alone does not reach a paced sleeper
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(woke) << "a wake of the word reached the paced sleeper";
    const auto wake = std::chrono::steady_clock::now();
    syshost::FutexWakeCounted(&word, wakes, nullptr);
    sleeper.join();
    EXPECT_EQ(result, FutexResult::Woken);
    EXPECT_LT(std::chrono::steady_clock::now() - wake, std::chrono::seconds(2)) << "the counted wake ended the sleep";
    EXPECT_EQ(wakes.sleepers.load(), 0u) << "the sleeper no longer counted";
    EXPECT_EQ(wakes.count.load(), 4u);
}

// Whoever else reaches an event's word (another user's process may map it, read-only) can wake its
// sleepers or move them onto a word of its own with futex calls: a storm of wakes costs a sleeper a
// few wake-ups a second (see the bound below) and delays no set, and a sleeper moved away still sees
// the event's set within a slice.
TEST_F(SyncObjectsTest, AWaitOutlastsWakesAndMovesOfItsWord) {
    for (const bool move : {true, false}) {
        SCOPED_TRACE(move ? "moved" : "woken");
        HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(event, nullptr);
        const platform::client::SyncDescriptor sync = platform::client::HandleTable::Instance().Sync(event);
        auto* word = reinterpret_cast<std::uint32_t*>(&platform::client::SlotAt(sync.table, sync.slot)->word);
        std::atomic<pid_t> tid{0};
        std::atomic<bool> done{false};
        DWORD result = 0;
        std::thread waiter([&] {
            tid = static_cast<pid_t>(::gettid());
            result = WaitForSingleObject(event, 15000);
            done = true;
        });
        EXPECT_TRUE(SleeperOn(event));
        std::atomic<bool> stop{false};
        std::thread other([&] {
            static std::uint32_t elsewhere = 0;
            while (!stop) {
                if (move) {
                    ::syscall(SYS_futex, word, FUTEX_CMP_REQUEUE, 0, reinterpret_cast<void*>(INT_MAX), &elsewhere,
                              __atomic_load_n(word, __ATOMIC_SEQ_CST));
                    ::usleep(200);
                } else {
                    ::syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // Whatever part of the pacing the span sees: the free wakes, two for each of the ten
        // doubling pauses, then two for each half-second pause, and two for slack.
        constexpr int kSeconds = 3;
        constexpr std::uint64_t kBound = syshost::WakePacer::kFreeWakes + 2 * 10 + 2 * (2 * kSeconds + 1) + 2;
        EXPECT_LE(testing_support::ActivityOver(tid, ::getpid(), std::chrono::seconds(kSeconds)).wakes, kBound)
            << "the sleeper woke without bound";
        EXPECT_FALSE(done);
        const auto set = std::chrono::steady_clock::now();
        EXPECT_TRUE(SetEvent(event));
        waiter.join();
        EXPECT_EQ(result, WAIT_OBJECT_0);
        // The sleeper sleeps on the event's wake count, which nobody but those who may set the event
        // reaches: neither woken nor moved, it sees the set at once. A sleeper the storm reached would
        // see it only at the end of its pause or slice (300 ms and more); a loaded machine alone
        // delays the waiter's run by up to about 100 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - set, std::chrono::milliseconds(250)) << "the set was seen late";
        stop = true;
        other.join();
        CloseHandle(event);
    }
}

TEST(ProcessUserId, TheKernelsAnswerForLiveProcessesOnly) {
    std::uint32_t uid = 0xFFFFFFFF;
    ASSERT_TRUE(platform::GetProcessUserId(GetCurrentProcessId(), uid));
    EXPECT_EQ(uid, static_cast<std::uint32_t>(::geteuid()));
    EXPECT_FALSE(platform::GetProcessUserId(0, uid));
    EXPECT_FALSE(platform::GetProcessUserId(0x7FFFFFF0, uid));
}

}  // namespace
