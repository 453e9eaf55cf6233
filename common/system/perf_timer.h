// A stopwatch on the high-resolution counter of the injectable clock. It measures; it does not
// wait. Shared by the debug channels for their time stamps.
#pragma once

#include "platform/base/win_types.h"

class CPerfTimer {
public:
    explicit CPerfTimer(BOOL start = FALSE);
    virtual ~CPerfTimer() = default;
    CPerfTimer(const CPerfTimer& other);
    CPerfTimer& operator=(const CPerfTimer& other);

    // With reset, or when nothing has elapsed, starts from now; otherwise a stopped timer
    // continues, its start set back by the time already elapsed.
    void Start(BOOL reset = FALSE);
    // Stops a running timer; the elapsed time loses the start-and-stop overhead, never below 0.
    void Stop();
    BOOL IsRunning() const { return counter_ > 0; }
    // Elapsed time in milliseconds (a running timer is read without stopping it).
    double ElapsedMs() const;
    void Assign(const CPerfTimer& other);

protected:
    // Bracket every change of the counter, so that a subclass can make the timer thread-safe.
    virtual void Lock() const {}
    virtual void Unlock() const {}

private:
    // Running: the counter value at the start. Stopped: minus the elapsed ticks (0: nothing).
    LONGLONG counter_ = 0;
};
