// A tiny service for the service control manager's tests. Its command line (the service's image
// path) tells it how to behave:
//   --start-delay MS   stay START_PENDING that long before reporting RUNNING
//   --stop-delay MS    stay STOP_PENDING that long before reporting STOPPED
//   --hang-start       never leave START_PENDING
//   --hang-stop        never leave STOP_PENDING after a stop request
//   --fail-start N     report STOPPED with the exit code N instead of RUNNING
//   --crash-on-control end the process without reporting STOPPED when it gets the control 200
//   --no-stop          do not accept the stop control
//   --resume-after-stop  go back to RUNNING after a stop request (after the stop delay)
// Started outside the service control manager it says so and ends with 1.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/client/processes/service_control.h"

namespace {

struct Behaviour {
    int startDelayMs = 0;
    int stopDelayMs = 0;
    bool hangStart = false;
    bool hangStop = false;
    DWORD failStart = 0;
    bool crashOnControl = false;
    bool acceptStop = true;
    bool resumeAfterStop = false;
};

Behaviour g_behaviour;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_stopRequested = false;

void Report(DWORD state, DWORD exitCode = 0) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted =
        (state == SERVICE_RUNNING && g_behaviour.acceptStop) ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwWaitHint = 3000;
    SetServiceStatus(g_statusHandle, &status);
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The user-defined control that makes a service started with --crash-on-control crash.
constexpr DWORD kCrashControl = 200;

DWORD Handler(DWORD control, DWORD, void*, void*) {
    if (control == kCrashControl && g_behaviour.crashOnControl) std::_Exit(3);
    if (control == SERVICE_CONTROL_STOP) {
        Report(SERVICE_STOP_PENDING);
        std::lock_guard lock(g_mutex);
        g_stopRequested = true;
        g_changed.notify_all();
    }
    return 0;
}

void ServiceMain(DWORD /*argc*/, char** argv) {
    g_statusHandle = RegisterServiceCtrlHandlerExA(argv[0], Handler, nullptr);
    if (g_statusHandle == nullptr) return;
    Report(SERVICE_START_PENDING);
    if (g_behaviour.hangStart) {
        std::unique_lock lock(g_mutex);
        g_changed.wait(lock, [] { return false; });
    }
    SleepMs(g_behaviour.startDelayMs);
    if (g_behaviour.failStart != 0) {
        Report(SERVICE_STOPPED, g_behaviour.failStart);
        return;
    }
    Report(SERVICE_RUNNING);
    for (;;) {
        {
            std::unique_lock lock(g_mutex);
            g_changed.wait(lock, [] { return g_stopRequested; });
            if (!g_behaviour.resumeAfterStop) break;
            g_stopRequested = false;
        }
        SleepMs(g_behaviour.stopDelayMs);
        Report(SERVICE_RUNNING);
    }
    if (g_behaviour.hangStop) {
        std::unique_lock lock(g_mutex);
        g_changed.wait(lock, [] { return false; });
    }
    SleepMs(g_behaviour.stopDelayMs);
    Report(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : "0";
        if (arg == "--start-delay") {
            g_behaviour.startDelayMs = std::atoi(next);
            ++i;
        } else if (arg == "--stop-delay") {
            g_behaviour.stopDelayMs = std::atoi(next);
            ++i;
        } else if (arg == "--fail-start") {
            g_behaviour.failStart = static_cast<DWORD>(std::atoi(next));
            ++i;
        } else if (arg == "--crash-on-control") {
            g_behaviour.crashOnControl = true;
        } else if (arg == "--hang-start") {
            g_behaviour.hangStart = true;
        } else if (arg == "--hang-stop") {
            g_behaviour.hangStop = true;
        } else if (arg == "--no-stop") {
            g_behaviour.acceptStop = false;
        } else if (arg == "--resume-after-stop") {
            g_behaviour.resumeAfterStop = true;
        }
    }
    const SERVICE_TABLE_ENTRYA table[] = {{"", ServiceMain}, {nullptr, nullptr}};
    if (!StartServiceCtrlDispatcherA(table)) {
        std::fprintf(stderr, "not started as a service\n");
        return 1;
    }
    return 0;
}
