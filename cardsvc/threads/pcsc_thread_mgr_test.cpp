/*
 * Runs the thread manager against scripted reader threads, a fake smart-card library and a clock
 * the tests control. A test writes the installed lines and the thread count to the registry, hands
 * the manager a factory and then starts, extends or stops it. The threads note their start, end
 * and destruction in a shared journal, while the manager writes to a recording output. The tests
 * compare positions in the journal to prove that a thread ended before its object was destroyed,
 * and read the output to learn which branch the manager took.
 */
#include "cardsvc/threads/pcsc_thread_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/cardaccess/pcsc_sub_system.h"
#include "common/system/registry_values.h"
#include "testing/recording_debug_output.h"
#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "platform/registry/registry.h"
#include "testing/fake_clock.h"
#include "testing/fake_winscard.h"
#include "testing/cardsvc/scripted_reader_thread.h"
#include "testing/temp_root.h"

namespace {

using testing_support::ReaderThreadScript;
using testing_support::ScriptedReaderThread;
using testing_support::ThreadJournal;
using registry_values::Root;

using RecordingOutput = testing_support::RecordingDebugOutput;

// Polls in real time, not on the test clock, because it waits for progress of another real thread.
// The 20 s bound turns a condition that never comes true into a failed assertion instead of a
// hang.
bool WaitUntil(const std::function<bool()>& condition) {
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > bound) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The manager is a local of each test, so it goes before these members. That order matters: the
// manager keeps a bare pointer to log_ after StartThreads.
class ThreadMgrTest : public testing_support::TempRootTest {
protected:
    // SetupReaderGroups loads whatever library the sub-system names, so the fake has to be named
    // before a manager is set up. The name outlives the fixture object, which is why TearDown puts
    // the former one back.
    void SetUp() override { previousLibrary_ = CPcScSubSystem::SetLibraryName("fakewinscard.dll"); }
    void TearDown() override { CPcScSubSystem::SetLibraryName(previousLibrary_); }
    // The tweak runs after the name and id are filled in, so it can add delays, results or
    // start-up work without repeating them. The thread gets the journal that is current at this
    // call; a test that swaps journal_ separates later threads from earlier ones.
    std::unique_ptr<ScriptedReaderThread> Thread(const std::string& name, ReaderId id,
                                                 const std::function<void(ReaderThreadScript&)>& tweak = {}) {
        ReaderThreadScript script;
        script.name = name;
        script.readerId = id;
        if (tweak) tweak(script);
        return std::make_unique<ScriptedReaderThread>(std::move(script), journal_);
    }
    // A factory whose USB threads are "U<n>" and box threads "B1", "B2".
    ReaderThreadFactory Factory() {
        ReaderThreadFactory factory;
        // The ids follow the manager's numbering: USB reader n has n + 1 and box reader n has n +
        // 33. So U1 is 2, U32 is 33, B1 is 34 and B2 is 35, and the two ranges just meet without
        // overlapping.
        factory.usb = [this](int n) { return Thread("U" + std::to_string(n), n + 1); };
        factory.box = [this](int n) { return Thread("B" + std::to_string(n), n + 33); };
        factory.boxSecond = [this](CPcScReaderContext& first) {
            // Keeps the name of the context passed in, so that a test can tell that the second
            // slot was built from the first slot's thread and not from some other one.
            secondSlotsFirst_ = first.m_sThreadName;
            return Thread("B2", 35);
        };
        return factory;
    }
    // Writes 0 as well as 1, since a loop over several cases must switch off a line that an
    // earlier case switched on.
    static void Install(int line, DWORD installed) {
        registry_values::WriteDword(Root::Machine, CReaderPortMgr::GetLineKey(line), "Installed", installed);
    }
    // Gives false both for an event that cannot be opened and for one that is not set, so false
    // alone does not prove that the event exists. The zero time-out makes the wait a mere query.
    static bool EventSignalled(const char* name) {
        HANDLE event = OpenEventA(SYNCHRONIZE, FALSE, name);
        if (event == nullptr) return false;
        const bool set = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        CloseHandle(event);
        return set;
    }

    testing_support::FakeClock clock_;
    testing_support::FakeWinScard winscard_;
    std::string previousLibrary_;
    std::shared_ptr<ThreadJournal> journal_ = std::make_shared<ThreadJournal>();
    RecordingOutput log_;
    std::string secondSlotsFirst_;
};

TEST_F(ThreadMgrTest, WithNoLineInstalledTheServiceStartsEmptyIntroducesItsGroupsAndSignalsItsStart) {
    CPcScThreadMgr manager(Factory());
    EXPECT_EQ(manager.GetStatus(), CPcScThreadMgr::eIdle);
    EXPECT_FALSE(EventSignalled("Global\\XX_PCSC_SERVICE_STARTED")) << "made not signalled";
    // No Setup call comes before this: StartThreads sets the manager up itself when that has not
    // been done, which also introduces the reader groups checked below.
    EXPECT_TRUE(manager.StartThreads(&log_));
    EXPECT_EQ(manager.GetCount(), 0);
    EXPECT_EQ(manager.GetStatus(), CPcScThreadMgr::eRunning);
    EXPECT_TRUE(EventSignalled("Global\\XX_PCSC_SERVICE_STARTED"));

    // The first seven groups, in a context of the system's scope; the RFID group comes with its
    // first reader.
    std::vector<std::string> expected{"SCardEstablishContext 2"};
    for (std::size_t i = 0; i < 7; ++i)
        expected.push_back(std::string("SCardIntroduceReaderGroupA ") + CPcScThreadMgr::kReaderGroups[i]);
    expected.emplace_back("SCardReleaseContext");
    std::vector<std::string> calls;
    // The started-event calls belong to waiting for the smart card service, not to introducing
    // groups, so they are left out before the exact sequence is compared.
    for (const std::string& line : winscard_.Log())
        if (line.rfind("SCardAccessStartedEvent", 0) != 0 && line.rfind("SCardReleaseStartedEvent", 0) != 0)
            calls.push_back(line);
    EXPECT_EQ(calls, expected);

    EXPECT_TRUE(manager.StopThreads());
    EXPECT_EQ(manager.GetStatus(), CPcScThreadMgr::eIdle);
    EXPECT_FALSE(EventSignalled("Global\\XX_PCSC_SERVICE_STARTED")) << "reset with the threads";
    // The first stop left the status at eIdle, and StopThreads returns FALSE at once for anything
    // but eRunning.
    EXPECT_FALSE(manager.StopThreads()) << "not running";
    EXPECT_NE(log_.Text().find("TM: No Timeout!"), std::string::npos);
}

TEST_F(ThreadMgrTest, SetupMakesTheThreadsOfTheInstalledLines) {
    struct Case {
        const char* what;
        bool usb, box;
        DWORD startThreads;  // 0: not set
        std::vector<std::string> threads;
    };
    // The first case sets a count of 5 with no line installed: the count alone makes no thread. In
    // the last case the USB threads come before the box threads because Setup handles the lines in
    // that order.
    const Case cases[] = {
        {"nothing installed", false, false, 5, {}},
        {"USB with the default of one thread", true, false, 0, {"U1"}},
        {"USB with three", true, false, 3, {"U1", "U2", "U3"}},
        {"the box reader's two slots", false, true, 0, {"B1", "B2"}},
        {"both lines", true, true, 2, {"U1", "U2", "B1", "B2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Install(eReaderLineUsb, c.usb ? 1 : 0);
        Install(eReaderLineBox, c.box ? 1 : 0);
        // Removes the count an earlier case may have left, so that a case with 0 really meets a
        // missing value and the manager's default of 1.
        HKEY product = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, CReaderPortMgr::kProductKey, 0, KEY_ALL_ACCESS, &product) == ERROR_SUCCESS) {
            RegDeleteValueA(product, "StartPcScThreads");
            RegCloseKey(product);
        }
        if (c.startThreads != 0)
            registry_values::WriteDword(Root::Machine, CReaderPortMgr::kProductKey, "StartPcScThreads", c.startThreads);
        // A fresh journal per case keeps the line count at the end of the loop down to this case's
        // threads.
        journal_ = std::make_shared<ThreadJournal>();
        secondSlotsFirst_.clear();
        {
            CPcScThreadMgr manager(Factory());
            ASSERT_TRUE(manager.Setup());
            EXPECT_EQ(manager.GetCount(), static_cast<int>(c.threads.size()));
            for (const std::string& name : c.threads) {
                // Undoes the factory's numbering from the name: "U3" gives 3 + 1 = 4 and "B2"
                // gives 2 + 33 = 35.
                const ReaderId id = name[0] == 'U' ? std::stoi(name.substr(1)) + 1 : std::stoi(name.substr(1)) + 33;
                CPcScReaderContext* context = manager.FindContextByReaderId(id);
                ASSERT_NE(context, nullptr) << name;
                EXPECT_EQ(context->m_sThreadName, name);
            }
            if (c.box) {
                EXPECT_EQ(secondSlotsFirst_, "B1") << "the second slot is built from the first";
            }
            // Setup leaves the status at eIdle, which Reset requires. The threads were never
            // started, so Reset has no end to wait for and destroys them directly.
            EXPECT_TRUE(manager.Reset());
            EXPECT_EQ(manager.GetCount(), 0);
        }
        // One line per thread means that destruction was the only thing noted; a thread that had
        // been started would have added more.
        EXPECT_TRUE(journal_->Lines().size() == c.threads.size()) << "made, never started, destroyed";
    }
}

TEST_F(ThreadMgrTest, MoreUsbThreadsThanUsbReadersAreNotMade) {
    Install(eReaderLineUsb, 1);
    // 40 is above the limit, so Setup cuts it to 32 and the last thread is U32 with id 33. Uncut,
    // U33 would have taken id 34, which the look-up below expects to find unused.
    registry_values::WriteDword(Root::Machine, CReaderPortMgr::kProductKey, "StartPcScThreads", 40);
    CPcScThreadMgr manager(Factory());
    ASSERT_TRUE(manager.StartThreads(&log_));
    EXPECT_EQ(manager.GetCount(), 32) << "a 33rd USB thread would stand for box reader 1";
    EXPECT_EQ(manager.CountRunning(), 32);
    EXPECT_EQ(manager.FindContextByReaderId(eReaderTypeBoxFirst), nullptr);
    EXPECT_TRUE(manager.StopThreads());
    EXPECT_EQ(manager.GetCount(), 0);
}

TEST_F(ThreadMgrTest, LookUpsByPortAndReaderId) {
    Install(eReaderLineUsb, 1);
    Install(eReaderLineBox, 1);
    CPcScThreadMgr manager(Factory());
    ASSERT_TRUE(manager.Setup());
    struct Case {
        CtPortNumber port;
        const char* thread;  // null: none
    };
    // Port 52 leads to id 2 and so to U1, 84 to id 34 and 85 to id 35. Port 53 finds nothing
    // because no thread count is set and U1 is the one USB thread made. A null result may mean a
    // port without a reader or a reader without a thread.
    for (const Case& c : {Case{52, "U1"}, Case{53, nullptr}, Case{84, "B1"}, Case{85, "B2"}, Case{100, nullptr},
                          Case{0, nullptr}, Case{200, nullptr}}) {
        CPcScReaderContext* context = manager.FindContextByPort(c.port);
        if (c.thread == nullptr) {
            EXPECT_EQ(context, nullptr) << c.port;
        } else {
            ASSERT_NE(context, nullptr) << c.port;
            EXPECT_EQ(context->m_sThreadName, c.thread) << c.port;
        }
    }
    EXPECT_EQ(manager.FindContextByReaderId(eReaderTypeNone), nullptr);
}

TEST_F(ThreadMgrTest, AStartUpThatNeverEndsAndOneThatFailsDoNotKeepTheOthersFromStarting) {
    Install(eReaderLineUsb, 1);
    // U1's start-up lasts until the test lets it go: beyond the 60 s the manager waits, however far
    // the other threads' waits move the test clock under load.
    auto letU1Go = std::make_shared<std::atomic<bool>>(false);
    ReaderThreadFactory factory;
    // The flag is captured by value as a shared pointer, so it lives as long as the script that
    // reads it on U1's thread.
    factory.usb = [this, letU1Go](int n) {
        return Thread("U" + std::to_string(n), n + 1, [n, letU1Go](ReaderThreadScript& script) {
            if (n == 1)
                script.duringStartUp = [letU1Go] {
                    // Sleeps in real time, which the manager's 60 s wait on the test clock does
                    // not depend on. The 30000 rounds bound the loop, so a test that fails before
                    // setting the flag still comes to an end.
                    for (int i = 0; i < 30000 && !*letU1Go; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                };
            if (n == 2) script.startUpResult = FALSE;
        });
    };
    registry_values::WriteDword(Root::Machine, CReaderPortMgr::kProductKey, "StartPcScThreads", 3);
    CPcScThreadMgr slow(std::move(factory));
    // The FALSE comes from U1, which was not yet running when its wait ran out. U2's failed
    // start-up still signals that it is done, so the manager goes down the "started" branch and
    // does not count it as a failure.
    EXPECT_FALSE(slow.StartThreads(&log_));
    const std::string log = log_.Text();
    EXPECT_NE(log.find("TM: ##ERROR starting Thread <0>"), std::string::npos) << log;
    EXPECT_EQ(log.find("TM: ##ERROR starting Thread <1>"), std::string::npos) << "it ended its start-up in time";
    EXPECT_NE(log.find("TM: Thread <2> started"), std::string::npos);
    EXPECT_TRUE(journal_->Has("U3 up"));
    EXPECT_FALSE(journal_->Has("U1 up"));
    EXPECT_EQ(slow.GetStatus(), CPcScThreadMgr::eRunning);
    EXPECT_TRUE(EventSignalled("Global\\XX_PCSC_SERVICE_STARTED"));

    // The slow one is still starting: the stop lets it finish and end before its object goes.
    *letU1Go = true;
    // StopThreads waits in its own loop just for threads whose running flag is set. Reset then
    // waits for the ended event of any thread that was started, and this is what keeps U1's object
    // alive until its thread is over.
    slow.StopThreads();
    EXPECT_LT(journal_->IndexOf("U1 ended"), journal_->IndexOf("U1 destroyed"));
    // The order check above means little if U1 never noted its end, so this one demands the entry.
    EXPECT_GE(journal_->IndexOf("U1 ended"), 0);
    EXPECT_EQ(slow.GetCount(), 0);
}

TEST_F(ThreadMgrTest, AStopThatTimesOutStillWaitsForTheThreadBeforeItsObjectGoes) {
    Install(eReaderLineUsb, 1);
    registry_values::WriteDword(Root::Machine, CReaderPortMgr::kProductKey, "StartPcScThreads", 2);
    ReaderThreadFactory factory;
    factory.usb = [this](int n) {
        return Thread("U" + std::to_string(n), n + 1, [n](ReaderThreadScript& script) {
            // U2 ends 30200 ms after its shut-down begins: later than the 30000 ms limit, so the
            // stop reports a time-out, but before the 500 ms sleep that follows has passed.
            if (n == 2) script.shutDownMs = 30200;  // past the 30 s wait, within the 500 ms after it
        });
    };
    CPcScThreadMgr manager(std::move(factory));
    ASSERT_TRUE(manager.StartThreads(&log_));
    const std::uint64_t before = clock_.SteadyMs();
    EXPECT_FALSE(manager.StopThreads());
    // 30000 ms of waiting plus the 500 ms sleep make 30500 the least that can pass. It is a lower
    // bound because other threads' sleeps move the same clock.
    EXPECT_GE(clock_.SteadyMs() - before, 30500u);
    EXPECT_NE(log_.Text().find("TM: Timeout!"), std::string::npos);
    EXPECT_GE(journal_->IndexOf("U2 ended"), 0);
    EXPECT_LT(journal_->IndexOf("U2 ended"), journal_->IndexOf("U2 destroyed"));
    // A timed-out stop still sets eIdle, without which Reset would refuse to clear the table.
    EXPECT_EQ(manager.GetStatus(), CPcScThreadMgr::eIdle);
    EXPECT_EQ(manager.GetCount(), 0);
}

TEST_F(ThreadMgrTest, AReaderAddedWhileTheThreadsStopIsStoppedAsWellOrRefused) {
    CPcScThreadMgr manager(Factory());
    Install(eReaderLineUsb, 1);
    ASSERT_TRUE(manager.StartThreads(&log_));

    // An AddReader whose thread is still starting when the stop begins: it gets its quit too.
    auto added = std::async(std::launch::async, [&] {
        return manager.AddReader(Thread("U2", 3, [](ReaderThreadScript& s) { s.startUpMs = 2000; }));
    });
    // AddReader puts the thread in the table before creating it, so once U2 has noted its start
    // the count must be 2 and the stop must see it.
    ASSERT_TRUE(WaitUntil([&] { return journal_->Has("U2 start"); }));
    EXPECT_EQ(manager.GetCount(), 2);
    EXPECT_TRUE(manager.StopThreads());
    EXPECT_TRUE(added.get()) << "it did start";
    for (const char* line : {"U1 ended", "U2 ended", "U2 destroyed"}) EXPECT_TRUE(journal_->Has(line)) << line;
    EXPECT_LT(journal_->IndexOf("U2 ended"), journal_->IndexOf("U2 destroyed"));

    // Once the threads stop, nothing more is added.
    EXPECT_FALSE(manager.AddReader(Thread("U3", 4)));
    EXPECT_EQ(manager.GetCount(), 0);
    EXPECT_FALSE(journal_->Has("U3 start"));
    EXPECT_TRUE(journal_->Has("U3 destroyed"));
    EXPECT_NE(log_.Text().find("TR-MGR: ##ERROR AddReader refused"), std::string::npos);
}

TEST_F(ThreadMgrTest, AReaderThreadAddsTheNextOneFromItsStartUpAndItIsStartedOnce) {
    // Time stands still: the start-up wait for U1 spans U2's whole start, and with the clock moved on
    // by every sleep of every thread it could run out under load.
    clock_.HoldTime(true);
    Install(eReaderLineUsb, 1);
    CPcScThreadMgr* manager = nullptr;
    ReaderThreadFactory factory;
    factory.usb = [&](int n) {
        return Thread("U" + std::to_string(n), n + 1, [&](ReaderThreadScript& script) {
            // Runs on U1's thread while StartThreads waits for U1. This works because StartThreads
            // holds no lock during that wait. The inner U2 gets no tweak, so it adds no further
            // reader.
            script.duringStartUp = [&] { manager->AddReader(Thread("U2", 3)); };
        });
    };
    CPcScThreadMgr threads(std::move(factory));
    manager = &threads;
    ASSERT_TRUE(threads.StartThreads(&log_)) << log_.Text();
    EXPECT_EQ(threads.GetCount(), 2);
    EXPECT_EQ(threads.CountRunning(), 2);
    EXPECT_NE(log_.Text().find("TR-MGR: Thread Count (1): 2"), std::string::npos);
    // AddReader returns after U2's start-up, so U1's own start-up ends later still. When the loop
    // in StartThreads reaches index 1 it finds the thread started and skips it.
    EXPECT_EQ(log_.Text().find("TM: CreatingThread <1>"), std::string::npos) << "AddReader started it";
    EXPECT_TRUE(threads.StopThreads());
}

// Several USB threads made at set-up: the first opening of reader n asks for the thread of n + 1,
// which exists already; the reader keeps its one thread.
TEST_F(ThreadMgrTest, AReaderThatHasItsThreadGetsNoSecond) {
    clock_.HoldTime(true);
    Install(eReaderLineUsb, 1);
    registry_values::WriteDword(Root::Machine, CReaderPortMgr::kProductKey, "StartPcScThreads", 3);
    CPcScThreadMgr manager(Factory());
    ASSERT_TRUE(manager.StartThreads(&log_));
    // The id decides, not the name: 3 already belongs to U2. AddReader answers TRUE because the
    // reader has its thread, and drops the object it was given.
    EXPECT_TRUE(manager.AddReader(Thread("U2 again", 3)));
    EXPECT_EQ(manager.GetCount(), 3);
    EXPECT_EQ(manager.FindContextByReaderId(3)->m_sThreadName, "U2");
    EXPECT_TRUE(journal_->Has("U2 again destroyed"));
    EXPECT_FALSE(journal_->Has("U2 again start"));
    EXPECT_TRUE(manager.AddReader(Thread("U4", 5)));
    EXPECT_EQ(manager.GetCount(), 4);
    EXPECT_TRUE(manager.StopThreads()) << log_.Text();
}

TEST_F(ThreadMgrTest, TheTableHoldsAtMost128Threads) {
    // Time stands still: a timed wait moves the test clock on in steps of a fraction of a millisecond
    // of real time, so the stop's 30 s wait for 128 threads (and each start-up wait) ran out under load.
    clock_.HoldTime(true);
    CPcScThreadMgr manager;
    ASSERT_TRUE(manager.StartThreads(&log_));
    // The ids run from 2 to 129 without a repeat. A repeated id would make AddReader return TRUE
    // without filling a slot, and the table would not become full.
    for (int i = 0; i < CPcScThreadMgr::kMaxThreads; ++i)
        ASSERT_TRUE(manager.AddReader(Thread("T" + std::to_string(i), 2 + i))) << i;
    // Id 130 is new, so the refusal comes from the full table and not from the check for a reader
    // that already has a thread, which AddReader makes first.
    EXPECT_FALSE(manager.AddReader(Thread("T128", 2 + CPcScThreadMgr::kMaxThreads)));
    EXPECT_EQ(manager.GetCount(), CPcScThreadMgr::kMaxThreads);
    EXPECT_TRUE(journal_->Has("T128 destroyed"));
    EXPECT_NE(log_.Text().find("thread table full (128)"), std::string::npos);
    EXPECT_TRUE(manager.StopThreads()) << log_.Text();
    EXPECT_EQ(manager.CountRunning(), 0);
}

TEST_F(ThreadMgrTest, TheCleanUpForgetsTheMakersStaleReadersAndKeepsTheLumenAndOthers) {
    const std::string readers = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\Readers\\";
    // Two of the maker's entries stand next to each other because a deletion moves the next entry
    // to the same index; advancing after it would skip one. The lower-case name shows that the
    // comparison ignores case.
    for (const char* name : {"Other Maker Reader 0", "VARNOX Kavira pinpad/vinta USB 52",
                             "VARNOX Kavira pinpad/vinta USB 53", "varnox Kavira basic USB 54",
                             "VARNOX Kavira RFID Lumen 0", "Zeta Reader 1"}) {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, (readers + name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }
    CPcScThreadMgr manager;
    EXPECT_EQ(manager.ForgetReaderGroups(), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, readers.substr(0, readers.size() - 1).c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    std::vector<std::string> left;
    char name[513];
    for (DWORD i = 0;; ++i) {
        // RegEnumKeyExA overwrites the length with that of the name it returns, so it has to be
        // set again in every round. 512 leaves room in the 513-byte buffer for the terminating
        // null.
        DWORD length = 512;
        if (RegEnumKeyExA(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        left.emplace_back(name);
    }
    RegCloseKey(key);
    // Sorted so that the comparison does not depend on the order in which the registry lists the
    // keys.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Other Maker Reader 0", "VARNOX Kavira RFID Lumen 0", "Zeta Reader 1"}));

    RegDeleteTreeA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\Cryptography\\Calais");
    // With the key gone the open fails, and its error is handed back unchanged.
    EXPECT_EQ(manager.ForgetReaderGroups(), ERROR_FILE_NOT_FOUND) << "no database yet";
}

}  // namespace
