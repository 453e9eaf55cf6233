/*
 * Opens, queries, configures, starts and stops services through the service control manager, and
 * prints progress to standard output. Two handles are kept between calls, one for the manager of a
 * machine and one for a service on it; the second is opened from the first, so the manager comes
 * first on opening and last on closing. Starting and stopping send the request and then poll the
 * state until it leaves pending or a time limit passes. Results come back as BOOL, with the reason
 * in the thread's last error, which several steps here read right after a call.
 */
#include "common/system/service_manager.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/data/exception_ext.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/multi_string.h"
#include "platform/base/text_case.h"

namespace {

constexpr size_t kMaxName = 255;
constexpr size_t kConfigBlock = 8192;
constexpr size_t kDependentsBlock = 9216;

using platform::JoinMultiString;
using platform::SplitMultiString;

// Shared by every manager object in the process; atomic because one thread may set it while
// another is waiting.
std::atomic<CServiceManager::MessagePump> g_pump{nullptr};

// Sets a member for the length of one call and puts the old value back.
class ScopedAccess {
public:
    // `saved` is evaluated by the caller before this body runs, so it still holds the old access.
    // The destructor then restores it on every return path of the calling method.
    ScopedAccess(CServiceManager& manager, DWORD saved, DWORD access) : manager_(manager), saved_(saved) {
        manager_.SetServiceAccess(access);
    }
    ~ScopedAccess() { manager_.SetServiceAccess(saved_); }

private:
    CServiceManager& manager_;
    DWORD saved_;
};

}  // namespace

// CloseService clears its handle, so the second call to it, inside CloseManager, finds nothing to
// close.
CServiceManager::~CServiceManager() {
    CloseService();
    CloseManager();
}

// The text is formatted first and written by length, so percent signs in the inserted values have
// no further effect. The flush makes progress dots appear while a wait is still going on. The
// result is TRUE when all bytes were written.
BOOL CServiceManager::Print(const char* format, CPrintValue v1, CPrintValue v2, CPrintValue v3,
                            CPrintValue v4, CPrintValue v5) {
    const CPrintValue values[] = {v1, v2, v3, v4, v5};
    const std::string text = FormatPrintValues(format, values, 5);
    const size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    return written == text.size();
}

BOOL CServiceManager::PrintDependent(int number, const SERVICE_STATUS& status, const char* name,
                                     const char* displayName, const QUERY_SERVICE_CONFIGA* config) {
    // The question mark covers both a configuration that could not be read and a start type
    // without a text.
    std::string startType = "?";
    if (config != nullptr) startType = GetStartTypeText(config->dwStartType).value_or("?");
    return Print("    %3s. (%s/%s) %s (\"%s\")\n", std::to_string(number),
                 GetStateText(status.dwCurrentState), startType, name, displayName);
}

std::string CServiceManager::GetStateText(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED:
            return "Stopped";
        case SERVICE_START_PENDING:
            return "Start Pending";
        case SERVICE_STOP_PENDING:
            return "Stop Pending";
        case SERVICE_RUNNING:
            return "Started";
        case SERVICE_CONTINUE_PENDING:
            return "Continue Pending";
        case SERVICE_PAUSE_PENDING:
            return "Pause Pending";
        case SERVICE_PAUSED:
            return "Paused";
        default:
            return "Unknown";
    }
}

// An unknown type gives no text, unlike GetStateText with its "Unknown", so the caller picks the
// substitute.
std::optional<std::string> CServiceManager::GetStartTypeText(DWORD startType) {
    switch (startType) {
        case SERVICE_BOOT_START:
            return "Boot";
        case SERVICE_SYSTEM_START:
            return "System";
        case SERVICE_AUTO_START:
            return "Automatic";
        case SERVICE_DEMAND_START:
            return "Manual";
        case SERVICE_DISABLED:
            return "Disabled";
        default:
            return std::nullopt;
    }
}

std::string CServiceManager::ErrorText(DWORD error) { return GetSystemErrorText(error); }

BOOL CServiceManager::FormatErrorText(DWORD error, char* buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return FALSE;
    const std::string text = ErrorText(error);
    // The buffer must have 14 characters to spare beyond the text: a text of 20 needs a size of
    // 34, and with 33 the caller gets an empty string and FALSE. Text is not cut to fit.
    if (text.empty() || size < text.size() + 14) {
        buffer[0] = '\0';
        return FALSE;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return TRUE;
}

// Null becomes the empty name, and anything past 255 characters is dropped.
void CServiceManager::SetMachineName(const char* name) {
    machineName_ = std::string(name != nullptr ? name : "").substr(0, kMaxName);
}

void CServiceManager::SetServiceName(const char* name) {
    serviceName_ = std::string(name != nullptr ? name : "").substr(0, kMaxName);
}

void CServiceManager::CloseService() {
    if (service_ != nullptr) CloseServiceHandle(service_);
    service_ = nullptr;
}

// The service handle belongs to this manager's machine, so it goes too. If it stayed, OpenService
// could take a service of the same name on the next machine for the one already open.
void CServiceManager::CloseManager() {
    CloseService();
    if (manager_ != nullptr) CloseServiceHandle(manager_);
    manager_ = nullptr;
}

// Null means "whichever manager is open", or the local machine when none is. A name equal to the
// current one, ignoring case, reuses the handle or opens it if there is none; another name first
// closes both handles.
BOOL CServiceManager::OpenManager(const char* machine) {
    if (machine == nullptr) {
        if (manager_ != nullptr) return TRUE;
        SetMachineName("local");
    } else if (!platform::EqualNoCase(machine, machineName_)) {
        CloseManager();
        SetMachineName(machine);
    } else if (manager_ != nullptr) {
        return TRUE;
    }
    // "local" is a name of this class; the system call expects null for the own computer.
    const char* name = platform::EqualNoCase(machineName_, "local") ? nullptr : machineName_.c_str();
    manager_ = OpenSCManagerA(name, nullptr, managerAccess_);
    if (manager_ == nullptr) {
        Print("OpenSCManager failed - %s\n", ErrorText(GetLastError()));
        return FALSE;
    }
    return TRUE;
}

// Null accepts the service that is already open and fails when there is none. For a new name the
// old handle is closed and the name stored before anything can fail, so later messages name the
// service that was asked for.
BOOL CServiceManager::OpenService(const char* service) {
    if (service == nullptr) {
        if (service_ != nullptr) return TRUE;
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (service_ != nullptr && platform::EqualNoCase(service, serviceName_)) return TRUE;
    CloseService();
    SetServiceName(service);
    if (manager_ == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    char keyName[kMaxName + 1];
    DWORD size = sizeof keyName;
    // The caller may pass a display name: "Print Spooler" is replaced by the key name "Spooler",
    // which OpenServiceA needs. When the lookup fails, the text is taken to be a key name already.
    if (GetServiceKeyNameA(manager_, serviceName_.c_str(), keyName, &size)) serviceName_ = keyName;
    service_ = OpenServiceA(manager_, serviceName_.c_str(), serviceAccess_);
    return service_ != nullptr;
}

BOOL CServiceManager::Open(const char* machine, const char* service) {
    return OpenManager(machine) && OpenService(service);
}

BOOL CServiceManager::QueryStatus(const char* machine, const char* service, SERVICE_STATUS& status) {
    if (!Open(machine, service)) return FALSE;
    return QueryServiceStatus(service_, &status);
}

// The strings in the result point into the returned block, so they are valid as long as the caller
// keeps the object.
std::unique_ptr<CServiceConfig> CServiceManager::QueryConfig(const char* machine, const char* service) {
    if (!Open(machine, service)) return nullptr;
    auto config = std::make_unique<CServiceConfig>(kConfigBlock);
    DWORD needed = 0;
    if (!QueryServiceConfigA(service_, config->Get(), config->Size(), &needed)) {
        Print("QueryServiceConfig failed - %s\n", ErrorText(GetLastError()));
        return nullptr;
    }
    return config;
}

BOOL CServiceManager::GetDependencies(const char* machine, const char* service,
                                      std::vector<std::string>& list) {
    // Cleared first, so a failure leaves an empty list and not the caller's old entries.
    list.clear();
    auto config = QueryConfig(machine, service);
    if (!config) return FALSE;
    // The entries are copied into strings here, before the configuration block is freed on return.
    list = SplitMultiString(config->Get()->lpDependencies);
    return TRUE;
}

// The system replaces the whole list. To it a null pointer means "leave unchanged", so null is
// turned into an empty list, two zero bytes, which removes all dependencies.
BOOL CServiceManager::SetDependencies(const char* machine, const char* service, const char* dependencies) {
    if (!Open(machine, service)) return FALSE;
    return ChangeServiceConfigA(service_, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                nullptr, nullptr, dependencies != nullptr ? dependencies : "\0", nullptr,
                                nullptr, nullptr);
}

// Reads the list, appends and writes it all back. A name already present is a success without any
// write.
BOOL CServiceManager::AddDependency(const char* machine, const char* service, const char* name) {
    if (name == nullptr || *name == '\0') return FALSE;
    std::vector<std::string> list;
    if (!GetDependencies(machine, service, list)) return FALSE;
    for (const auto& entry : list)
        if (entry == name) return TRUE;
    list.emplace_back(name);
    return SetDependencies(machine, service, JoinMultiString(list).c_str());
}

// Drops every entry that matches the name, ignoring case. An empty list or a null name is a
// failure; when nothing matches, the same list is written back and the result is that of the
// write.
BOOL CServiceManager::RemoveDependency(const char* machine, const char* service, const char* name) {
    std::vector<std::string> list;
    if (!GetDependencies(machine, service, list) || list.empty() || name == nullptr) return FALSE;
    std::vector<std::string> kept;
    for (const auto& entry : list)
        if (!platform::EqualNoCase(entry, name)) kept.push_back(entry);
    const std::string multi = JoinMultiString(kept);
    return SetDependencies(machine, service, multi.c_str());
}

BOOL CServiceManager::ChangeAccount(const char* machine, const char* service, const char* account,
                                    const char* password) {
    if (!Open(machine, service)) return FALSE;
    // The other settings are passed as "no change"; a null account or password is likewise left as
    // it is.
    return ChangeServiceConfigA(service_, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                nullptr, nullptr, nullptr, account, password, nullptr);
}

// Returns the previous pump so that the caller can put it back later.
CServiceManager::MessagePump CServiceManager::SetMessagePump(MessagePump pump) { return g_pump.exchange(pump); }

// Waits `ms` while calling the pump in between, so a thread with a message queue stays responsive.
// Without a pump it is one plain sleep. With one, the pump runs at least once, even for 0 ms.
void CServiceManager::PumpingSleep(DWORD ms) {
    const MessagePump pump = g_pump.load();
    if (pump == nullptr) {
        Sleep(ms);
        return;
    }
    const ULONGLONG end = GetTickCount64() + ms;
    for (;;) {
        pump();
        // Read after the pump has run, so the pump's own time counts towards the wait. Returning
        // at or past the end also keeps `end - now` from wrapping, as both are unsigned.
        const ULONGLONG now = GetTickCount64();
        if (now >= end) return;
        Sleep(static_cast<DWORD>(std::min<ULONGLONG>(end - now, kPumpSliceMs)));
    }
}

// Returns false just for a timeout. True means that the state is no longer `pendingState` or that
// a query failed, so callers must still look at `status`. `queried` becomes true with the first
// successful query; after a later failure `status` still holds the last state seen.
bool CServiceManager::WaitWhilePending(SC_HANDLE service, DWORD pendingState, SERVICE_STATUS& status,
                                       bool& queried) {
    const ULONGLONG start = GetTickCount64();
    PumpingSleep(1000);
    while (QueryServiceStatus(service, &status)) {
        queried = true;
        if (status.dwCurrentState != pendingState) return true;
        // Tested after the state, so a service that has just finished is not reported as late. The
        // first second counts: with a limit of 3000 ms, polling goes on for about two more
        // seconds. A limit below 1000 still allows one query.
        if (GetTickCount64() - start >= waitLimitMs_) {
            SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
            return false;
        }
        Print(".");
        PumpingSleep(100);
    }
    return true;
}

BOOL CServiceManager::StartAndWait(SC_HANDLE service) {
    if (!StartServiceA(service, 0, nullptr)) return FALSE;
    SERVICE_STATUS status{};
    bool queried = false;
    if (!WaitWhilePending(service, SERVICE_START_PENDING, status, queried)) return FALSE;
    // `status` starts zeroed and StartServiceA does not fill it, so it means something only after
    // a successful query.
    if (queried && status.dwCurrentState == SERVICE_RUNNING) return TRUE;
    // The service ended its start on its own: its exit code tells why.
    if (queried && status.dwWin32ExitCode != ERROR_SUCCESS) SetLastError(status.dwWin32ExitCode);
    return FALSE;
}

BOOL CServiceManager::StopAndWait(SC_HANDLE service) {
    SERVICE_STATUS status{};
    if (!ControlService(service, SERVICE_CONTROL_STOP, &status)) return FALSE;
    bool queried = false;
    if (!WaitWhilePending(service, SERVICE_STOP_PENDING, status, queried)) return FALSE;
    // No test of `queried` is needed here: ControlService has already filled `status`, so a
    // service that reported itself stopped at once counts even if the first query fails.
    if (status.dwCurrentState == SERVICE_STOPPED) return TRUE;
    // The service left its stop without stopping: say why, or the caller reads an older error (a
    // former "not active" would pass for success). A query that failed has told its own error.
    if (queried && status.dwCurrentState != SERVICE_STOP_PENDING)
        SetLastError(status.dwWin32ExitCode != ERROR_SUCCESS ? status.dwWin32ExitCode
                                                             : ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return FALSE;
}

BOOL CServiceManager::Start(const char* machine, const char* service, BOOL withDependents) {
    ScopedAccess access(*this, serviceAccess_, SERVICE_START | SERVICE_QUERY_STATUS);
    // Opened in two steps because OpenManager prints its own failure; a message for both would
    // report that one twice.
    if (!OpenManager(machine)) return FALSE;
    if (!OpenService(service)) {
        Print("OpenService failed - %s\n", ErrorText(GetLastError()));
        return FALSE;
    }
    Print("Starting up service %s on host %s ...", serviceName_, machineName_);
    if (!StartAndWait(service_)) {
        Print("\n%s failed to start on host %s: %s\n", serviceName_, machineName_, ErrorText(GetLastError()));
        return FALSE;
    }
    Print("\n%s started on host %s.\n", serviceName_, machineName_);
    if (withDependents) {
        Print("\nStarting dependent services ...\n");
        // The result now covers the dependents as well: FALSE can mean that the service runs but
        // one of them did not start.
        return ForEachDependent(machine, service, 3);
    }
    Print("\nUse /START option to start all dependent services.\n");
    return TRUE;
}

// Tries the service itself first and turns to the dependents only when the system names them as
// the obstacle. Without `withDependents` they are listed and the result is FALSE; with it they are
// stopped and the service is tried a second time.
BOOL CServiceManager::Stop(const char* machine, const char* service, BOOL withDependents) {
    ScopedAccess access(*this, serviceAccess_, SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (!Open(machine, service)) return FALSE;
    Print("Stopping service %s on host %s ...", serviceName_, machineName_);
    if (StopAndWait(service_)) {
        Print("\n%s stopped on host %s.\n", serviceName_, machineName_);
        return TRUE;
    }
    // Saved at once, since the printing below may change the thread's last error and the branches
    // depend on it.
    const DWORD error = GetLastError();
    Print("\n%s failed to stop on host %s\n", serviceName_, machineName_);
    if (error == ERROR_DEPENDENT_SERVICES_RUNNING) {
        Print("StopService failed - %s\n", ErrorText(error));
        if (!withDependents) {
            Print("\nUse /STOP option to stop all dependent services.\n");
            ForEachDependent(machine, service, 1);
            return FALSE;
        }
        Print("\nStopping dependent services ...\n");
        if (!ForEachDependent(machine, service, 2)) return FALSE;
        if (StopAndWait(service_)) {
            Print("\n%s stopped on host %s.\n", serviceName_, machineName_);
            return TRUE;
        }
        Print("StopService failed - %s\n", ErrorText(ERROR_DEPENDENT_SERVICES_RUNNING));
        return FALSE;
    }
    // Already stopped is the wanted state, so this is a success.
    if (error == ERROR_SERVICE_NOT_ACTIVE) {
        Print("%s is not running on host %s ...\n", serviceName_, machineName_);
        return TRUE;
    }
    Print("StopService failed - %s\n", ErrorText(error));
    return FALSE;
}

BOOL CServiceManager::Restart(const char* machine, const char* service) {
    // The result is not looked at: a service that was not running is simply started. One that is
    // still running makes the start fail, and that becomes the result.
    Stop(machine, service, FALSE);
    return Start(machine, service, FALSE);
}

// Modes 0 and 1 list the dependents, 0 with a heading; 2 stops and 3 starts them. No dependents is
// a success. In modes 2 and 3 a failure does not end the loop: the rest are still tried and the
// result is FALSE.
BOOL CServiceManager::ForEachDependent(const char* machine, const char* service, int mode) {
    if (!Open(machine, service)) return FALSE;
    // Made of 64-bit units so that the block is aligned for the structures, which contain
    // pointers.
    std::vector<std::uint64_t> block(kDependentsBlock / 8);
    DWORD needed = 0;
    DWORD count = 0;
    auto* entries = reinterpret_cast<ENUM_SERVICE_STATUSA*>(block.data());
    BOOL listed =
        EnumDependentServicesA(service_, SERVICE_STATE_ALL, entries, kDependentsBlock, &needed, &count);
    if (!listed && GetLastError() == ERROR_MORE_DATA) {
        // Rounded up to whole units: 10001 bytes need 1251 units, or 10008 bytes. The vector may
        // move its memory here, so `entries` has to be taken again.
        block.assign((needed + 7) / 8, 0);
        entries = reinterpret_cast<ENUM_SERVICE_STATUSA*>(block.data());
        listed = EnumDependentServicesA(service_, SERVICE_STATE_ALL, entries, needed, &needed, &count);
    }
    if (!listed) {
        Print("EnumDependentServices failed - %s\n", ErrorText(GetLastError()));
        return FALSE;
    }
    if (count == 0) return TRUE;
    if (mode == 0) Print("\nThis service has other services that depend on it:\n");
    BOOL result = TRUE;
    for (DWORD i = 0; i < count; ++i) {
        const ENUM_SERVICE_STATUSA& entry = entries[i];
        // Kept in a local handle, so `service_` still refers to the main service when Stop tries
        // it again afterwards.
        SC_HANDLE dependent = OpenServiceA(manager_, entry.lpServiceName, SERVICE_ALL_ACCESS);
        if (dependent == nullptr) {
            // Without a handle nothing can be stopped or started, which is a failure; a listing
            // still shows the entry, with an unknown start type.
            if (mode == 2 || mode == 3) {
                Print("OpenService failed - %s\n", ErrorText(GetLastError()));
                result = FALSE;
            } else {
                PrintDependent(static_cast<int>(i + 1), entry.ServiceStatus, entry.lpServiceName,
                               entry.lpDisplayName, nullptr);
            }
            continue;
        }
        CServiceConfig config(kConfigBlock);
        DWORD configNeeded = 0;
        const bool haveConfig = QueryServiceConfigA(dependent, config.Get(), config.Size(), &configNeeded);
        // The state printed is the one from the enumeration, taken before this loop stopped or
        // started anything.
        PrintDependent(static_cast<int>(i + 1), entry.ServiceStatus, entry.lpServiceName, entry.lpDisplayName,
                       haveConfig ? config.Get() : nullptr);
        // A dependent already in the wanted state counts as done, or one stopped dependent would
        // keep the whole service from stopping.
        if (mode == 2) {
            if (StopAndWait(dependent) || GetLastError() == ERROR_SERVICE_NOT_ACTIVE)
                Print("         %s stopped on host %s.\n", entry.lpServiceName, machineName_);
            else
                result = FALSE;
        } else if (mode == 3) {
            if (StartAndWait(dependent) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING)
                Print("         %s started on host %s.\n", entry.lpServiceName, machineName_);
            else
                result = FALSE;
        }
        CloseServiceHandle(dependent);
    }
    return result;
}
