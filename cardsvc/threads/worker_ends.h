// The workers of a reader thread with an event each that is set when the worker's function has
// returned: the stop sets the workers' own stop event and then waits for all these at once, so it
// ends with the last worker rather than at the next look of a poll.
#pragma once

#include <functional>
#include <thread>
#include <vector>

#include "platform/base/handle.h"

class CWorkerEnds {
public:
    CWorkerEnds() = default;
    // The threads started here have been joined before.
    ~CWorkerEnds();
    CWorkerEnds(const CWorkerEnds&) = delete;
    CWorkerEnds& operator=(const CWorkerEnds&) = delete;

    // Runs `work` on a new thread whose end is told to WaitAll.
    std::thread Start(std::function<void()> work);
    // Waits until every worker started here has ended, at most `ms`: TRUE when all have (at once
    // when none was started), FALSE when one still runs after the bound.
    BOOL WaitAll(DWORD ms) const;

private:
    std::vector<HANDLE> m_ended;
};
