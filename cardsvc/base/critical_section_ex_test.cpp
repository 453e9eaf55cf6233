#include "cardsvc/base/critical_section_ex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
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

// Counts the tries after the first instead of waiting between them; `onTry` may let the holder go.
class CountingSection : public CCriticalSectionEx {
public:
    int tries = 1;  // the first, which never waits
    std::function<void()> onTry;

protected:
    BOOL TryAgainWithin(DWORD intervalMs) override {
        EXPECT_EQ(intervalMs, kTryIntervalMs);
        ++tries;
        if (!onTry) return CCriticalSectionEx::TryAgainWithin(0);
        onTry();
        onTry = nullptr;
        // The holder has been told to leave: this try waits for it, however long that takes.
        return CCriticalSectionEx::TryAgainWithin(30000);
    }
};

TEST(CriticalSectionEx, TryLockTriesOnceAndThenEveryTwentyMillisecondsOfTheLimit) {
    const struct {
        DWORD limit;
        int tries;
    } cases[] = {{0, 1}, {1, 2}, {19, 2}, {20, 2}, {21, 3}, {40, 3}, {41, 4}, {260000, 13001}};
    for (const auto& c : cases) {
        CountingSection section;
        Holder holder(section);
        EXPECT_FALSE(section.TryLock(c.limit)) << c.limit;
        EXPECT_EQ(section.tries, c.tries) << c.limit;
    }
    // A limit of 1 still gets a section its holder gives up before the second try.
    CountingSection section;
    Holder holder(section);
    section.onTry = [&holder] { holder.Release(); };
    ASSERT_TRUE(section.TryLock(1));
    EXPECT_EQ(section.tries, 2);
    section.Unlock();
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
