// Test fixture of the COM objects' and control requests' tests: a running thread manager whose
// reader threads are scripted (USB readers by ReaderId), the first with an open scripted reader,
// the second with a closed one, on a fake clock and a scripted smart-card library. Tests only.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>

#include "cardsvc/ctinfo/ct_info_mgr.h"
#include "cardsvc/threads/pcsc_thread_mgr.h"
#include "common/cardaccess/pcsc_sub_system.h"
#include "testing/cardsvc/scripted_reader_thread.h"
#include "testing/fake_clock.h"
#include "testing/fake_reader_access.h"
#include "testing/fake_winscard.h"
#include "testing/temp_root.h"

class ReaderTableTest : public testing_support::TempRootTest {
protected:
    void TearDown() override {
        info_.JoinShowAuthThreads();
        threads_.StopThreads();
        CPcScSubSystem::SetLibraryName(previousLibrary_);
    }
    // Starts the manager and adds a thread per id; the first gets open_, the second closed_.
    void StartReaders(std::initializer_list<ReaderId> ids) {
        previousLibrary_ = CPcScSubSystem::SetLibraryName("fakewinscard.dll");
        ASSERT_TRUE(threads_.StartThreads(&quiet_));
        AddReaders(ids);
    }
    void AddReaders(std::initializer_list<ReaderId> ids) {
        testing_support::FakeReaderAccess* accesses[] = {&open_, &closed_};
        std::size_t index = 0;
        // The manager waits for each thread's start-up on this test clock: time is held meanwhile, so
        // that the wait lasts until the thread is up, however long a loaded machine takes to run it
        // (the clock moving on, the wait's minute passed in some 15 ms of real time).
        const bool held = clock_.TimeHeld();
        clock_.HoldTime(true);
        struct Release {
            testing_support::FakeClock& clock;
            bool held;
            ~Release() { clock.HoldTime(held); }
        } release{clock_, held};
        for (ReaderId id : ids) {
            testing_support::ReaderThreadScript script;
            script.name = "Kavira USB" + std::to_string(id - 1);
            script.readerId = id;
            ASSERT_TRUE(threads_.AddReader(std::make_unique<testing_support::ScriptedReaderThread>(script, journal_)));
            if (index < 2) threads_.FindContextByReaderId(id)->m_pAccess = accesses[index++];
        }
        closed_.open = false;
    }
    CPcScReaderContext& Context(ReaderId id) { return *threads_.FindContextByReaderId(id); }

    testing_support::FakeClock clock_;
    testing_support::FakeWinScard winscard_;
    std::string previousLibrary_;
    std::shared_ptr<testing_support::ThreadJournal> journal_ = std::make_shared<testing_support::ThreadJournal>();
    CDebugOutputDummy quiet_;
    CPcScThreadMgr threads_;
    CCtInfoMgr info_{&threads_};
    testing_support::FakeReaderAccess open_;
    testing_support::FakeReaderAccess closed_;
};
