#include "cardsvc/base/critical_section_ex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "cardsvc/base/event_log.h"

namespace {

using namespace std::chrono_literals;

// Holds the section on a thread of its own until released.
class Holder {
public:
    explicit Holder(CCriticalSectionEx& section)
        : thread_([&section, this] {
              section.Lock();
              locked_.set_value();
              release_.get_future().wait();
              section.Unlock();
          }) {
        locked_.get_future().wait();
    }
    ~Holder() {
        Release();
        thread_.join();
    }
    void Release() {
        if (!released_.exchange(true)) release_.set_value();
    }

private:
    std::promise<void> locked_;
    std::promise<void> release_;
    std::atomic<bool> released_{false};
    std::thread thread_;
};

TEST(CriticalSectionEx, ReentrantAndZeroLimitTriesOnce) {
    CCriticalSectionEx section;
    ASSERT_TRUE(section.TryLock(0));
    EXPECT_TRUE(section.TryLock(0));  // the holder enters again at once
    EXPECT_TRUE(section.Lock(5));
    section.Unlock();
    section.Unlock();
    section.Unlock();

    Holder holder(section);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(section.TryLock(0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_FALSE(section.TryLock(30));
}

TEST(CriticalSectionEx, WaiterEntersWhenTheHolderLeaves) {
    CCriticalSectionEx section;
    Holder holder(section);
    auto waiter = std::async(std::launch::async, [&] {
        const BOOL entered = section.TryLock(60000);
        if (entered) section.Unlock();
        return entered;
    });
    EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
    holder.Release();
    // Long before the limit: the wait ends with the holder's release.
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST(EventLogNT, AcceptsEveryReportAndKeepsItsSource) {
    CEventLogNT log;
    EXPECT_TRUE(log.SetSource("cardsvc"));
    EXPECT_EQ(log.GetSource(), "cardsvc");
    EXPECT_TRUE(log.ReportEvent(reader_events::kStarted, 0, "reader"));
    EXPECT_TRUE(log.ReportEvent(reader_events::kOtherError, 2, nullptr));
    EXPECT_TRUE(log.Close());
}

}  // namespace
