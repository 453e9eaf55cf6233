#include "rdrlink32/lines/read_path_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

// The read thread's side of the watch on a thread of its own: it waits until it holds the watch,
// notes when, and keeps it until told to leave it to callers again.
class ReadThread {
public:
    explicit ReadThread(CReadPathWatch& watch) : watch_(watch) {
        thread_ = std::thread([this] {
            while (watch_.AwaitForThread([this] { return stop_.load(); })) {
                holds_ = true;
                while (holds_ && !stop_) std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
    }
    ~ReadThread() {
        stop_ = true;
        watch_.WakeThread();
        thread_.join();
    }
    bool Holds() const { return holds_; }
    // Waits (bounded) until the thread holds the watch.
    bool AwaitHolds() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!holds_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::microseconds(50));
        return holds_;
    }
    // What the read thread does after it took a reader's message.
    void StepBackIfCallersCome() {
        if (watch_.MayStepBack()) {
            watch_.StepBack();
            holds_ = false;
        }
    }

private:
    CReadPathWatch& watch_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> holds_{false};
    std::thread thread_;
};

// Right after a card event the callers it brings (the card's status asked, the card powered) read
// their own answers: the read thread leaves the watch to them at once, and a caller's turn ends with
// the watch free for the next caller, not back at the read thread. Once they stop, the read thread
// takes the watch back, so that the next card event is seen.
TEST(ReadPathWatchTest, ACardEventLeavesTheReaderToTheCallersItBringsAndTheThreadTakesItBackAfterThem) {
    CReadPathWatch watch(5000);
    ReadThread thread(watch);
    ASSERT_TRUE(thread.AwaitHolds()) << "a reader opened anew is the read thread's";
    EXPECT_FALSE(watch.MayStepBack()) << "no caller waits and no card event came";

    // The read thread took a card event; callers have not come yet.
    watch.NoteCardEvent();
    ASSERT_TRUE(watch.MayStepBack());
    thread.StepBackIfCallersCome();
    EXPECT_FALSE(thread.Holds());
    for (int turn = 0; turn < 3; ++turn) {
        ASSERT_TRUE(watch.TakeForCaller()) << "turn " << turn;
        EXPECT_FALSE(watch.TakeForCaller()) << "one caller at a time";
        watch.EndTurn(false);
    }
    EXPECT_TRUE(thread.AwaitHolds()) << "the read thread takes the watch back once the callers stopped";
    EXPECT_FALSE(watch.TakeForCaller());
    // A caller that hands the watch over (a failure, the stop) gives it to the read thread at once.
    thread.StepBackIfCallersCome();
    ASSERT_TRUE(watch.TakeForCaller());
    watch.EndTurn(true);
    EXPECT_TRUE(thread.AwaitHolds());
}

}  // namespace
