#include "rdrlink32/lines/read_path_watch.h"

std::uint64_t CReadPathWatch::NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void CReadPathWatch::Reset() {
    std::lock_guard lock(lock_);
    watch_ = Watch::kThread;
    callerSeenMs_ = 0;
}

bool CReadPathWatch::AwaitForThread(const std::function<bool()>& ending) {
    std::unique_lock lock(lock_);
    for (;;) {
        if (ending()) return false;
        if (watch_ == Watch::kThread) return true;
        // Callers note every wait for the reader: while they come, the thread sleeps on.
        const std::uint64_t back = callerSeenMs_ + kCallerTurnMs;
        if (NowMs() < back) {
            changed_.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::milliseconds(back)));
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
    if (CardEventsFresh()) return false;
    std::lock_guard lock(lock_);
    return NowMs() < callerSeenMs_ + kCallerTurnMs;
}

void CReadPathWatch::StepBack() {
    std::lock_guard lock(lock_);
    watch_ = Watch::kNone;
}

bool CReadPathWatch::TakeForCaller() {
    std::lock_guard lock(lock_);
    callerSeenMs_ = NowMs();
    if (watch_ != Watch::kNone) return false;
    watch_ = Watch::kCaller;
    return true;
}

void CReadPathWatch::EndTurn(bool toThread) {
    // Right after a card event the next one is the read thread's to take at once.
    if (CardEventsFresh()) toThread = true;
    std::lock_guard lock(lock_);
    callerSeenMs_ = NowMs();
    watch_ = toThread ? Watch::kThread : Watch::kNone;
    if (toThread || threadAwaitsRelease_) changed_.notify_all();
}

void CReadPathWatch::NoteCardEvent() { lastCardEventMs_ = NowMs(); }

bool CReadPathWatch::CardEventsFresh() const { return NowMs() < lastCardEventMs_.load() + kCardEventWatchMs; }

void CReadPathWatch::WakeThread() {
    std::lock_guard lock(lock_);
    changed_.notify_all();
}

void CReadPathWatch::KeepForThread(std::chrono::milliseconds bound) {
    std::unique_lock lock(lock_);
    changed_.wait_for(lock, bound, [this] { return watch_ != Watch::kCaller; });
    watch_ = Watch::kThread;
}
