// Who takes what a reader sends: the line's read thread, or, while requests follow each other, the
// caller that waits for its answer (the reader's answer then wakes that caller alone, not a read
// thread that then wakes the caller); nobody in between, when the next waiting caller takes it.
// Shared by the lines whose callers may read for themselves; the reading itself is each line's own.
// A card event brings callers at once (the card's status is asked, the card powered): the read thread
// leaves the watch to them right after it, and while card events are fresh it takes the watch back
// once no caller came for kFreshTurnUs, so that the next card event (a bounce, the card back in) is
// seen within that, where callers' turns otherwise leave the reader unwatched for kCallerTurnMs.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

class CReadPathWatch {
public:
    // The read thread takes the watch back once no caller has waited for the reader for this long;
    // for kCardEventWatchMs after a card event, once none has for kFreshTurnUs.
    static constexpr std::uint64_t kCallerTurnMs = 5;
    static constexpr std::uint64_t kCardEventWatchMs = 200;
    static constexpr std::uint64_t kFreshTurnUs = 500;

    // `turnBoundMs`: how long the read thread waits at a time for a caller's turn to end.
    explicit CReadPathWatch(std::uint64_t turnBoundMs) : turnBoundMs_(turnBoundMs) {}

    // The read thread holds the watch (a reader opened anew).
    void Reset();
    // The read thread's wait until it holds the watch; false when `ending` says it is to end.
    bool AwaitForThread(const std::function<bool()>& ending);
    // Whether the read thread may leave the watch to callers now: they wait for the reader, or a
    // card event came lately (callers follow it). StepBack leaves it to the next waiting caller.
    bool MayStepBack();
    void StepBack();
    // A caller waits for the reader: noted; true when it took the watch for a turn.
    bool TakeForCaller();
    // The caller's turn ends: the watch goes to the read thread when `toThread`, else to nobody.
    void EndTurn(bool toThread);
    void NoteCardEvent();
    bool CardEventsFresh() const;
    // Ends the read thread's wait early (the stop).
    void WakeThread();
    // At the read thread's end: waits at most `bound` for a caller's turn to end, then keeps the
    // watch for good.
    void KeepForThread(std::chrono::milliseconds bound);

private:
    enum class Watch { kNone, kThread, kCaller };
    static std::uint64_t NowUs();
    // How long after the last caller the read thread leaves the watch to callers.
    std::uint64_t TurnUs() const;

    const std::uint64_t turnBoundMs_;
    std::mutex lock_;
    std::condition_variable changed_;
    Watch watch_ = Watch::kThread;
    std::uint64_t callerSeenUs_ = 0;    // when a caller last waited for the reader (or a card event came)
    bool threadAwaitsRelease_ = false;  // the read thread waits for a caller's turn to end
    std::atomic<std::uint64_t> lastCardEventUs_{0};
};
