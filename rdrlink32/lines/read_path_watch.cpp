/*
 * Passes the watch over a reader between its read thread and the callers that wait for answers.
 * Callers stamp callerSeenUs_ when they take and when they end a turn; a read thread that stepped
 * back sleeps until that stamp is older than TurnUs() and then takes a free watch again. lock_
 * guards the state, the stamp and the release flag, while the card event time is atomic and read
 * without it.
 */
#include "rdrlink32/lines/read_path_watch.h"

#include <algorithm>

std::uint64_t CReadPathWatch::NowUs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void CReadPathWatch::Reset() {
    std::lock_guard lock(lock_);
    watch_ = Watch::kThread;
    callerSeenUs_ = 0;
}

bool CReadPathWatch::AwaitForThread(const std::function<bool()>& ending) {
    std::unique_lock lock(lock_);
    for (;;) {
        if (ending()) return false;
        if (watch_ == Watch::kThread) return true;
        // Callers note every wait for the reader: while they come, the thread sleeps on.
        const std::uint64_t back = callerSeenUs_ + TurnUs();
        if (NowUs() < back) {
            // The wake time comes from the stamp read before the sleep, so the loop looks again: a
            // stamp of 1000 with a 5 ms turn gives 6000, but a caller at 4000 moves that to 9000.
            changed_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::microseconds(back)));
            continue;
        }
        if (watch_ == Watch::kNone) {
            watch_ = Watch::kThread;
            return true;
        }
        // A caller's turn that lasts: it tells when it ends.
        threadAwaitsRelease_ = true;
        changed_.wait_for(lock, std::chrono::milliseconds(turnBoundMs_));
        threadAwaitsRelease_ = false;
    }
}

bool CReadPathWatch::MayStepBack() {
    if (CardEventsFresh()) return true;
    std::lock_guard lock(lock_);
    return NowUs() < callerSeenUs_ + TurnUs();
}

void CReadPathWatch::StepBack() {
    std::lock_guard lock(lock_);
    watch_ = Watch::kNone;
    // Right after a card event the callers it brings are yet to come: their turn starts now.
    if (CardEventsFresh()) callerSeenUs_ = std::max(callerSeenUs_, NowUs());
}

bool CReadPathWatch::TakeForCaller() {
    std::lock_guard lock(lock_);
    callerSeenUs_ = NowUs();
    if (watch_ != Watch::kNone) return false;
    watch_ = Watch::kCaller;
    return true;
}

void CReadPathWatch::EndTurn(bool toThread) {
    std::lock_guard lock(lock_);
    callerSeenUs_ = NowUs();
    watch_ = toThread ? Watch::kThread : Watch::kNone;
    // A turn that ends with nobody waiting for it wakes no thread, so callers that follow each
    // other cost no switch to the read thread.
    if (toThread || threadAwaitsRelease_) changed_.notify_all();
}

void CReadPathWatch::NoteCardEvent() { lastCardEventUs_ = NowUs(); }

bool CReadPathWatch::CardEventsFresh() const { return NowUs() < lastCardEventUs_.load() + kCardEventWatchMs * 1000; }

std::uint64_t CReadPathWatch::TurnUs() const { return CardEventsFresh() ? kFreshTurnUs : kCallerTurnMs * 1000; }

void CReadPathWatch::WakeThread() {
    std::lock_guard lock(lock_);
    changed_.notify_all();
}

void CReadPathWatch::KeepForThread(std::chrono::milliseconds bound) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, bound, [this] { return watch_ != Watch::kCaller; });
    watch_ = Watch::kThread;
}
