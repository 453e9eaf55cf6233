// A test's wait for a child process it started itself (forked or spawned), always within a bound: a
// child that hangs (a forked child of a process with threads, stopped for good on a lock another
// thread held at the fork; a tool that never ends) is killed and reaped at the bound, so that it
// neither holds up the whole test run nor outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <string>

namespace testing_support {

// Long enough for any child of a test on a loaded machine, short of a test runner's time-out.
inline constexpr std::chrono::milliseconds kChildBound = std::chrono::seconds(60);

// The wait status of `child` once it ended within `bound`. Nothing when it still ran at the bound
// (it has then been killed with SIGKILL and reaped) or is no child of this process.
std::optional<int> WaitChildWithin(pid_t child, std::chrono::milliseconds bound);

// A test's wait for its child: its wait status. A child still running at the bound is killed and
// reaped and the test fails, naming `what` the child was for; the status is then that of a process
// ended by SIGKILL.
int WaitForChild(pid_t child, const std::string& what, std::chrono::milliseconds bound = kChildBound);

// Ends a child the test no longer needs: sends `signal`, then waits as WaitForChild (a child that
// has not ended by the bound is killed with SIGKILL, and the test fails).
int StopChild(pid_t child, const std::string& what, int signal = SIGTERM,
              std::chrono::milliseconds bound = std::chrono::seconds(10));

// A byte a child writes on the pipe `fd` (its sign that it got so far), within the bound; nothing when
// none came by then or the child closed its end.
std::optional<char> ReadByteWithin(int fd, std::chrono::milliseconds bound = kChildBound);

}  // namespace testing_support
