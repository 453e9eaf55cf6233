// The second process of the PC/SC service's tests, as the test's user or (with "--as-uid <n>",
// run so only by root) another local user: "control start|stop|config" tries to start, stop or
// reconfigure the service (exit 0, or the Win32 error modulo 256); "squat <ready>" makes the
// service's first-instance mutex (held) and its started event (signalled), both open to every
// user, sets the event <ready> and sleeps until killed.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/client/service_control.h"
#include "platform/client/synch.h"
#include "testing/one_entry_attributes.h"

namespace {

int Fail() {
    const DWORD error = GetLastError() % 256;
    return error == 0 ? 1 : static_cast<int>(error);
}

int Control(const std::string& what) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return Fail();
    const DWORD access = what == "start" ? SERVICE_START : what == "stop" ? SERVICE_STOP : SERVICE_CHANGE_CONFIG;
    SC_HANDLE service = OpenServiceA(manager, "cardsvc", access);
    if (service == nullptr) return Fail();
    SERVICE_STATUS status{};
    BOOL ok = FALSE;
    if (what == "start") ok = StartServiceA(service, 0, nullptr);
    if (what == "stop") ok = ControlService(service, SERVICE_CONTROL_STOP, &status);
    if (what == "config")
        ok = ChangeServiceConfigA(service, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, "/bin/true",
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return ok ? 0 : Fail();
}

int Squat(const char* ready) {
    testing_support::OneEntryAttributes everyone(SECURITY_WORLD_SID_AUTHORITY, 0x1F0003);
    HANDLE mutex = CreateMutexA(everyone.Get(), TRUE, "cardsvc_running");
    HANDLE event = CreateEventA(everyone.Get(), TRUE, TRUE, "Global\\XX_PCSC_SERVICE_STARTED");
    HANDLE readyEvent = OpenEventA(EVENT_MODIFY_STATE, FALSE, ready);
    if (mutex == nullptr || event == nullptr || readyEvent == nullptr) return Fail();
    SetEvent(readyEvent);
    for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 2 && args[0] == "--as-uid") {
        const uid_t uid = static_cast<uid_t>(std::atoi(args[1].c_str()));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 90;
        args.erase(args.begin(), args.begin() + 2);
    }
    const auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    if (arg(0) == "control") return Control(arg(1));
    if (arg(0) == "squat") return Squat(arg(1).c_str());
    return 99;
}
