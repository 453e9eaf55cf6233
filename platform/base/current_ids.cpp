#include "platform/base/current_ids.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

namespace platform {
namespace {

std::atomic<pid_t> g_pid{0};
thread_local pid_t t_tid = 0;

// Runs in the child on the thread that forked, its only thread: both values are the parent's.
void ForgetInChild() {
    g_pid.store(0, std::memory_order_relaxed);
    t_tid = 0;
}

[[maybe_unused]] const int g_forkHandler = ::pthread_atfork(nullptr, nullptr, ForgetInChild);

}  // namespace

pid_t CurrentPid() {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        pid = ::getpid();
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

pid_t CurrentTid() {
    if (t_tid == 0) t_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    return t_tid;
}

}  // namespace platform

DWORD GetCurrentProcessId() { return static_cast<DWORD>(platform::CurrentPid()); }

DWORD GetCurrentThreadId() { return static_cast<DWORD>(platform::CurrentTid()); }
