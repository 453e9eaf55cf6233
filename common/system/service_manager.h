// Service control for the suite: start, stop and restart a service (and, on request, the services
// that depend on it), wait for the state change within a limit, list dependents, and read and
// change a service's dependency list and logon account. Progress goes to the console through the
// virtual Print, which subclasses may redirect. It does not install or remove services.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/system/print_value.h"
#include "platform/client/processes/service_control.h"

// A service's configuration, in a zero-filled block of its own.
class CServiceConfig {
public:
    explicit CServiceConfig(size_t bytes) : block_((bytes + 7) / 8, 0) {}
    QUERY_SERVICE_CONFIGA* Get() { return reinterpret_cast<QUERY_SERVICE_CONFIGA*>(block_.data()); }
    QUERY_SERVICE_CONFIGA* operator->() { return Get(); }
    DWORD Size() const { return static_cast<DWORD>(block_.size() * 8); }

private:
    std::vector<std::uint64_t> block_;
};

class CServiceManager {
public:
    // How long StartAndWait and StopAndWait wait for a pending state to end, by default.
    static constexpr DWORD kDefaultWaitLimitMs = 60000;

    CServiceManager() = default;
    virtual ~CServiceManager();
    CServiceManager(const CServiceManager&) = delete;
    CServiceManager& operator=(const CServiceManager&) = delete;

    // Writes the formatted text to the standard output; 1 when that worked. Each conversion of the
    // format takes the next value; one without a value prints nothing.
    virtual BOOL Print(const char* format, CPrintValue v1 = {}, CPrintValue v2 = {}, CPrintValue v3 = {},
                       CPrintValue v4 = {}, CPrintValue v5 = {});
    // "    %3s. (%s/%s) %s ("%s")\n": number, state, start type ("?" without configuration), name,
    // display name.
    virtual BOOL PrintDependent(int number, const SERVICE_STATUS& status, const char* name,
                                const char* displayName, const QUERY_SERVICE_CONFIGA* config);

    static std::string GetStateText(DWORD state);
    static std::optional<std::string> GetStartTypeText(DWORD startType);
    // The system's text for the error without its line end; empty when there is none or when the
    // buffer is shorter than the text length + 14.
    static BOOL FormatErrorText(DWORD error, char* buffer, DWORD size);
    static std::string ErrorText(DWORD error);

    BOOL OpenManager(const char* machine);
    BOOL OpenService(const char* service);
    void CloseService();
    void CloseManager();
    void SetMachineName(const char* name);
    void SetServiceName(const char* name);
    void SetManagerAccess(DWORD access) { managerAccess_ = access; }
    void SetServiceAccess(DWORD access) { serviceAccess_ = access; }
    const std::string& GetMachineName() const { return machineName_; }
    const std::string& GetServiceName() const { return serviceName_; }

    // The longest wait for a start or stop; a service still pending after it counts as failed with
    // ERROR_SERVICE_REQUEST_TIMEOUT as the last error.
    void SetWaitLimit(DWORD ms) { waitLimitMs_ = ms; }
    DWORD GetWaitLimit() const { return waitLimitMs_; }

    // What the start and stop waits run while they poll, every few milliseconds: a program with a
    // user interface installs the dispatch of its window messages, so that its windows keep
    // answering while a service starts or stops. Process-wide; gives the one installed before.
    using MessagePump = void (*)();
    static MessagePump SetMessagePump(MessagePump pump);
    // How often the waits run the pump.
    static constexpr DWORD kPumpSliceMs = 10;

    BOOL QueryStatus(const char* machine, const char* service, SERVICE_STATUS& status);
    std::unique_ptr<CServiceConfig> QueryConfig(const char* machine, const char* service);
    BOOL GetDependencies(const char* machine, const char* service, std::vector<std::string>& list);
    // `dependencies`: a multi-string (names with their zeros and a final zero).
    BOOL SetDependencies(const char* machine, const char* service, const char* dependencies);
    BOOL AddDependency(const char* machine, const char* service, const char* name);
    BOOL RemoveDependency(const char* machine, const char* service, const char* name);
    BOOL ChangeAccount(const char* machine, const char* service, const char* account, const char* password);

    BOOL StartAndWait(SC_HANDLE service);
    BOOL StopAndWait(SC_HANDLE service);
    BOOL Start(const char* machine, const char* service, BOOL withDependents);
    BOOL Stop(const char* machine, const char* service, BOOL withDependents);
    BOOL Restart(const char* machine, const char* service);
    // Mode 0 and 1 list the dependents (0 with a heading), 2 stops and 3 starts them.
    BOOL ForEachDependent(const char* machine, const char* service, int mode);

    SC_HANDLE GetServiceHandle() const { return service_; }

private:
    BOOL Open(const char* machine, const char* service);
    // Waits while the service is in `pendingState`; false when the wait limit ran out.
    bool WaitWhilePending(SC_HANDLE service, DWORD pendingState, SERVICE_STATUS& status, bool& queried);
    // Sleeps `ms`, running the installed message pump in between.
    static void PumpingSleep(DWORD ms);

    SC_HANDLE manager_ = nullptr;
    SC_HANDLE service_ = nullptr;
    std::string machineName_;
    std::string serviceName_;
    DWORD managerAccess_ = SC_MANAGER_ALL_ACCESS;
    DWORD serviceAccess_ = SERVICE_ALL_ACCESS;
    DWORD waitLimitMs_ = kDefaultWaitLimitMs;
};
