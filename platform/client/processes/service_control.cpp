/*
 * Carries service management calls from programs to two places: configuration goes through the
 * service database functions, while starting, controlling and querying status go as messages to
 * the system host. Calls on the managing side first look their handle up in one locked set, then
 * act on the key name it holds. The service process side shares one DispatcherState: the
 * dispatcher attaches to the host, runs the service's main function on its own thread and loops
 * over controls. Handlers can be registered only after the attach, and the handle that gives back
 * is the one SetServiceStatus accepts. Failures leave their reason in the last error.
 */
#include "platform/client/processes/service_control.h"

#include <strings.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/multi_string.h"
#include "platform/client/host/syshost_connection.h"
#include "platform/client/processes/service_database.h"
#include "platform/client/processes/service_protocol.h"

// What an SC_HANDLE points to. One type serves both kinds of handle, so isManager is what keeps a
// manager handle out of service calls and the other way round. The name stays empty for a manager.
struct SC_HANDLE__ {
    bool isManager = false;
    std::string name;  // a service handle's key name
    DWORD access = 0;
};

// Exists once per process, inside DispatcherState; its address is the handle, and its name tells
// the host which service is reporting.
struct SERVICE_STATUS_HANDLE__ {
    std::string name;
};

namespace {

// How long a service whose host is gone has to stop before its process ends without it.
constexpr std::chrono::seconds kStopAfterHostLossBound{20};

// Win32 error codes with the numbers Windows uses for them.
constexpr DWORD RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr DWORD ERROR_DATABASE_DOES_NOT_EXIST = 1065;
constexpr DWORD ERROR_DUPLICATE_SERVICE_NAME = 1078;

// Guards g_handles and the deletion of what it points to. The set owns every open handle:
// NewHandle adds one, CloseServiceHandle removes and frees it.
std::mutex g_handlesMutex;
std::set<SC_HANDLE> g_handles;

// Sets the last error and gives FALSE, so that a failing BOOL function can leave in one statement.
BOOL Fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The caller must give the handle back through CloseServiceHandle, the one place that deletes it.
SC_HANDLE NewHandle(bool isManager, std::string name, DWORD access) {
    auto* handle = new SC_HANDLE__{isManager, std::move(name), access};
    std::lock_guard lock(g_handlesMutex);
    g_handles.insert(handle);
    return handle;
}

// Membership is tested before the pointer is followed, so null, a closed handle or a stray pointer
// gives false without being read. The kind must match too: a service handle passed where a manager
// is expected is refused.
bool IsHandle(SC_HANDLE handle, bool manager) {
    std::lock_guard lock(g_handlesMutex);
    return g_handles.contains(handle) && handle->isManager == manager;
}

// Accepts null, empty, ".", "localhost" and this host's name, in any case and with leading
// backslashes. On a host called "alpha.lan", both "\\ALPHA" and "alpha.lan" match, because the own
// name is compared whole and again cut at its first dot.
bool IsThisMachine(const char* machine) {
    if (machine == nullptr || *machine == '\0') return true;
    std::string name = machine;
    while (name.starts_with("\\")) name.erase(0, 1);
    if (name == "." || ::strcasecmp(name.c_str(), "localhost") == 0) return true;
    // The buffer starts zeroed and its last byte is kept from gethostname, so a name that fills it
    // is still terminated.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string own = host;
    // Without a dot, find gives npos and substr returns the whole name, so the second comparison
    // just repeats the first.
    return ::strcasecmp(name.c_str(), own.c_str()) == 0 ||
           ::strcasecmp(name.c_str(), own.substr(0, own.find('.')).c_str()) == 0;
}

// Each GetU32 takes the next field of the message, so the order is part of the protocol. It is the
// same order in which SetServiceStatus writes the seven values.
void ReadStatus(syshost::MessageReader& in, SERVICE_STATUS& status) {
    status.dwServiceType = in.GetU32();
    status.dwCurrentState = in.GetU32();
    status.dwControlsAccepted = in.GetU32();
    status.dwWin32ExitCode = in.GetU32();
    status.dwServiceSpecificExitCode = in.GetU32();
    status.dwCheckPoint = in.GetU32();
    status.dwWaitHint = in.GetU32();
}

using platform::client::CallHostGranted;

// Asks the host by key name, without needing a handle; EnumDependentServicesA uses this for
// services nobody opened. When the call fails, status is left untouched.
BOOL QueryStatusOf(const std::string& name, SERVICE_STATUS& status) {
    syshost::MessageWriter request(syshost::ServiceQueryStatus);
    request.PutString(name);
    platform::client::HostReply reply;
    if (!CallHostGranted(request, reply)) return FALSE;
    ReadStatus(reply.Fields(), status);
    return TRUE;
}

// Copies `text` into the caller's buffer as GetServiceKeyName does: the size in characters comes
// back without the terminator, or the size needed with ERROR_INSUFFICIENT_BUFFER.
BOOL CopyName(const std::string& text, char* buffer, DWORD* size) {
    if (size == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    // The comparison is <= because the terminator needs a place too: a 7-character name fails with
    // *size 7 and fits with 8. Both outcomes write 7 back, so a caller that allocates from the
    // result must add one.
    if (buffer == nullptr || *size <= text.size()) {
        *size = static_cast<DWORD>(text.size());
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *size = static_cast<DWORD>(text.size());
    return TRUE;
}

}  // namespace

// Only checks its arguments and makes a local handle; the host is not contacted, so success here
// does not show that it is running.
SC_HANDLE OpenSCManagerA(const char* machineName, const char* databaseName, DWORD access) {
    if (!IsThisMachine(machineName)) {
        SetLastError(RPC_S_SERVER_UNAVAILABLE);
        return nullptr;
    }
    if (databaseName != nullptr && ::strcasecmp(databaseName, "ServicesActive") != 0) {
        SetLastError(ERROR_DATABASE_DOES_NOT_EXIST);
        return nullptr;
    }
    return NewHandle(true, {}, access);
}

SC_HANDLE OpenServiceA(SC_HANDLE manager, const char* serviceName, DWORD access) {
    if (!IsHandle(manager, true)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (serviceName == nullptr || *serviceName == '\0') {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // The handle takes its name from the stored configuration, not from the caller's text, so
    // later lookups and host requests all use the key name.
    auto config = platform::ReadServiceConfig(serviceName);
    if (!config) {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    return NewHandle(false, config->name, access);
}

// Checks everything before the first write, and makes the handle only once the configuration is
// stored. Nothing is started and no message goes to the host.
SC_HANDLE CreateServiceA(SC_HANDLE manager, const char* serviceName, const char* displayName, DWORD access,
                         DWORD serviceType, DWORD startType, DWORD errorControl, const char* binaryPathName,
                         const char* loadOrderGroup, DWORD* tagId, const char* dependencies,
                         const char* serviceStartName, const char* /*password: never stored*/) {
    if (!IsHandle(manager, true)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // The name becomes a key under the Services path, so both kinds of slash are refused. A name
    // of 256 characters passes, one of 257 does not.
    if (serviceName == nullptr || *serviceName == '\0' || std::strpbrk(serviceName, "\\/") != nullptr ||
        std::strlen(serviceName) > 256) {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // Start types run from 0 to SERVICE_DISABLED (4) and DWORD is unsigned, so one comparison
    // covers the range.
    if (binaryPathName == nullptr || *binaryPathName == '\0' || startType > SERVICE_DISABLED) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (platform::ReadServiceConfig(serviceName)) {
        SetLastError(ERROR_SERVICE_EXISTS);
        return nullptr;
    }
    const std::string display = displayName != nullptr && *displayName != '\0' ? displayName : serviceName;
    // The display name must be free in both lookups, since another service could already answer to
    // it as its display name or as its key name. Without a display name the service name takes its
    // place and goes through the same test.
    if (platform::FindServiceByDisplayName(display) || platform::ReadServiceConfig(display)) {
        SetLastError(ERROR_DUPLICATE_SERVICE_NAME);
        return nullptr;
    }
    platform::ServiceConfig config;
    config.name = serviceName;
    config.displayName = display;
    config.type = serviceType;
    config.startType = startType;
    config.errorControl = errorControl;
    config.imagePath = binaryPathName;
    config.loadOrderGroup = loadOrderGroup != nullptr ? loadOrderGroup : "";
    config.dependencies = platform::SplitMultiString(dependencies);
    // No account, or an empty one, means LocalSystem.
    config.account =
        serviceStartName != nullptr && *serviceStartName != '\0' ? serviceStartName : "LocalSystem";
    if (tagId != nullptr) *tagId = 0;
    if (const DWORD error = platform::WriteServiceConfig(config); error != ERROR_SUCCESS) {
        SetLastError(error);
        return nullptr;
    }
    return NewHandle(false, config.name, access);
}

// Removes the stored configuration only. The handle stays open and must still be closed.
BOOL DeleteService(SC_HANDLE service) {
    if (!IsHandle(service, false)) return Fail(ERROR_INVALID_HANDLE);
    if (const DWORD error = platform::DeleteServiceConfig(service->name); error != ERROR_SUCCESS)
        return Fail(error);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle) {
    // Erasing and deleting happen under one lock, so IsHandle cannot be reading the object while
    // it is freed. A second close finds nothing in the set and fails with ERROR_INVALID_HANDLE
    // instead of deleting twice.
    std::lock_guard lock(g_handlesMutex);
    if (g_handles.erase(handle) == 0) return Fail(ERROR_INVALID_HANDLE);
    delete handle;
    return TRUE;
}

BOOL StartServiceA(SC_HANDLE service, DWORD argc, const char** argv) {
    if (!IsHandle(service, false)) return Fail(ERROR_INVALID_HANDLE);
    if (argc > 0 && argv == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    syshost::MessageWriter request(syshost::ServiceStart);
    request.PutString(service->name).PutU32(argc);
    // A null argument is sent as an empty string, not skipped: the number of strings must equal
    // the argc sent before them, or the reader would lose its place.
    for (DWORD i = 0; i < argc; ++i) request.PutString(argv[i] != nullptr ? argv[i] : "");
    platform::client::HostReply reply;
    // Blocking: the answer waits until the services it depends on run.
    return CallHostGranted(request, reply, true);
}

BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
    if (!IsHandle(service, false)) return Fail(ERROR_INVALID_HANDLE);
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    syshost::MessageWriter request(syshost::ServiceControl);
    request.PutString(service->name).PutU32(control);
    platform::client::HostReply reply;
    // The reply's error is examined here, not left to CallHostGranted, because one of the errors
    // still comes with a status to hand over.
    const bool sent = platform::client::CallHostBlocking(request, reply);
    if (!sent) return FALSE;
    // When running dependents prevent the control, the caller gets both the service's status and
    // the error. The next line then returns, so the reply's fields are read once on either path.
    if (reply.error == ERROR_DEPENDENT_SERVICES_RUNNING) ReadStatus(reply.Fields(), *status);
    if (reply.error != ERROR_SUCCESS) return Fail(reply.error);
    ReadStatus(reply.Fields(), *status);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, SERVICE_STATUS* status) {
    if (!IsHandle(service, false)) return Fail(ERROR_INVALID_HANDLE);
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return QueryStatusOf(service->name, *status);
}

// Fills one caller buffer with the fixed structure and, right behind it, the texts its pointers
// refer to. The pointers therefore live as long as that buffer, and moving its bytes elsewhere
// breaks them.
BOOL QueryServiceConfigA(SC_HANDLE service, QUERY_SERVICE_CONFIGA* config, DWORD bufferSize,
                         DWORD* bytesNeeded) {
    if (!IsHandle(service, false)) return Fail(ERROR_INVALID_HANDLE);
    if (bytesNeeded == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto stored = platform::ReadServiceConfig(service->name);
    if (!stored) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    const std::string dependencies = platform::JoinMultiString(stored->dependencies);
    const std::string* texts[] = {&stored->imagePath, &stored->loadOrderGroup, &stored->account,
                                  &stored->displayName};
    // With 8-byte pointers the structure takes 64 bytes. Image path "/bin/a" (7 with its zero), an
    // empty group (1), "LocalSystem" (12) and display name "A" (2) make 86, plus the dependencies.
    // Those are counted without an extra byte, so the joined text must bring its own closing
    // zeros.
    DWORD needed = sizeof(QUERY_SERVICE_CONFIGA) + static_cast<DWORD>(dependencies.size());
    for (const auto* t : texts) needed += static_cast<DWORD>(t->size() + 1);
    *bytesNeeded = needed;
    // The needed size is already reported, so a first call with a null buffer serves to ask for
    // it.
    if (config == nullptr || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    char* out = reinterpret_cast<char*>(config) + sizeof(QUERY_SERVICE_CONFIGA);
    // Copies a text to the write position, moves the position past its zero and returns where the
    // text starts. What is written must stay in step with what was counted in needed.
    auto put = [&out](const std::string& text) {
        char* start = out;
        std::memcpy(out, text.data(), text.size());
        out[text.size()] = '\0';
        out += text.size() + 1;
        return start;
    };
    config->dwServiceType = stored->type;
    config->dwStartType = stored->startType;
    config->dwErrorControl = stored->errorControl;
    config->dwTagId = stored->tag;
    config->lpBinaryPathName = put(stored->imagePath);
    config->lpLoadOrderGroup = put(stored->loadOrderGroup);
    config->lpServiceStartName = put(stored->account);
    config->lpDisplayName = put(stored->displayName);
    // After the four texts, out stands at the space left for the dependencies. They are copied by
    // length because they contain zeros.
    config->lpDependencies = out;
    std::memcpy(out, dependencies.data(), dependencies.size());
    return TRUE;
}

// Reads the stored configuration, changes the copy and writes it back whole. A refusal on the way,
// such as a taken display name, leaves the stored one as it was.
BOOL ChangeServiceConfigA(SC_HANDLE service, DWORD serviceType, DWORD startType, DWORD errorControl,
                          const char* binaryPathName, const char* loadOrderGroup, DWORD* tagId,
                          const char* dependencies, const char* serviceStartName, const char* /*password*/,
                          const char* displayName) {
    if (!IsHandle(service, false)) return Fail(ERROR_INVALID_HANDLE);
    auto config = platform::ReadServiceConfig(service->name);
    if (!config) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    // SERVICE_NO_CHANGE is 0xFFFFFFFF and so above SERVICE_DISABLED; it has to be let through
    // before the range test.
    if (startType != SERVICE_NO_CHANGE && startType > SERVICE_DISABLED) return Fail(ERROR_INVALID_PARAMETER);
    if (serviceType != SERVICE_NO_CHANGE) config->type = serviceType;
    if (startType != SERVICE_NO_CHANGE) config->startType = startType;
    if (errorControl != SERVICE_NO_CHANGE) config->errorControl = errorControl;
    if (binaryPathName != nullptr) config->imagePath = binaryPathName;
    if (loadOrderGroup != nullptr) config->loadOrderGroup = loadOrderGroup;
    if (dependencies != nullptr) config->dependencies = platform::SplitMultiString(dependencies);
    if (serviceStartName != nullptr) config->account = serviceStartName;
    if (displayName != nullptr) {
        auto owner = platform::FindServiceByDisplayName(displayName);
        // Finding the name on this same service is no conflict, so setting the display name it
        // already has succeeds. Key names are compared without regard to case.
        if (owner && ::strcasecmp(owner->c_str(), config->name.c_str()) != 0)
            return Fail(ERROR_DUPLICATE_SERVICE_NAME);
        config->displayName = displayName;
    }
    if (tagId != nullptr) *tagId = config->tag;
    if (const DWORD error = platform::WriteServiceConfig(*config); error != ERROR_SUCCESS) return Fail(error);
    return TRUE;
}

BOOL ChangeServiceConfig2A(SC_HANDLE service, DWORD infoLevel, void* info) {
    if (!IsHandle(service, false)) return Fail(ERROR_INVALID_HANDLE);
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION) return Fail(ERROR_INVALID_LEVEL);
    if (info == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const char* text = static_cast<SERVICE_DESCRIPTIONA*>(info)->lpDescription;
    // Returns before the configuration is read, so a null description succeeds without touching
    // the database.
    if (text == nullptr) return TRUE;
    auto config = platform::ReadServiceConfig(service->name);
    if (!config) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    config->description = text;
    if (const DWORD error = platform::WriteServiceConfig(*config); error != ERROR_SUCCESS) return Fail(error);
    return TRUE;
}

BOOL QueryServiceConfig2A(SC_HANDLE service, DWORD infoLevel, BYTE* buffer, DWORD bufferSize, DWORD* bytesNeeded) {
    if (!IsHandle(service, false)) return Fail(ERROR_INVALID_HANDLE);
    if (infoLevel != SERVICE_CONFIG_DESCRIPTION) return Fail(ERROR_INVALID_LEVEL);
    if (bytesNeeded == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto stored = platform::ReadServiceConfig(service->name);
    if (!stored) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    const std::string& text = stored->description;
    // An empty description takes no text space and comes back as a null pointer. With 8-byte
    // pointers, none needs 8 bytes and "abc" needs 8 + 4 = 12.
    const DWORD needed = sizeof(SERVICE_DESCRIPTIONA) + (text.empty() ? 0 : static_cast<DWORD>(text.size() + 1));
    *bytesNeeded = needed;
    if (buffer == nullptr || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    auto* description = reinterpret_cast<SERVICE_DESCRIPTIONA*>(buffer);
    description->lpDescription = nullptr;
    if (!text.empty()) {
        description->lpDescription = reinterpret_cast<char*>(buffer) + sizeof(SERVICE_DESCRIPTIONA);
        std::memcpy(description->lpDescription, text.c_str(), text.size() + 1);
    }
    return TRUE;
}

// Collects the matching dependents first, then sizes and fills the buffer in one go: all the
// structures in front, their names behind.
BOOL EnumDependentServicesA(SC_HANDLE service, DWORD serviceState, ENUM_SERVICE_STATUSA* services,
                            DWORD bufferSize, DWORD* bytesNeeded, DWORD* servicesReturned) {
    if (!IsHandle(service, false)) return Fail(ERROR_INVALID_HANDLE);
    // The filter is a pair of bits, active (1) and inactive (2), so the accepted values are 1 to
    // 3.
    if (bytesNeeded == nullptr || servicesReturned == nullptr || serviceState == 0 ||
        serviceState > SERVICE_STATE_ALL)
        return Fail(ERROR_INVALID_PARAMETER);
    struct Entry {
        std::string name, display;
        SERVICE_STATUS status{};
    };
    std::vector<Entry> entries;
    for (const auto& name : platform::DependentServices(service->name)) {
        Entry entry;
        entry.name = name;
        auto config = platform::ReadServiceConfig(name);
        // A dependent whose configuration cannot be read is still listed, with its key name as
        // display name.
        entry.display = config ? config->displayName : name;
        // A service whose status cannot be had counts as stopped, so it shows up under the
        // inactive filter instead of failing the whole call.
        if (!QueryStatusOf(name, entry.status)) entry.status.dwCurrentState = SERVICE_STOPPED;
        const bool active = entry.status.dwCurrentState != SERVICE_STOPPED;
        if ((active && (serviceState & SERVICE_ACTIVE)) || (!active && (serviceState & SERVICE_INACTIVE)))
            entries.push_back(std::move(entry));
    }
    DWORD needed = 0;
    // The 2 is for the terminators of the two names. With 8-byte pointers the structure is 48
    // bytes, so "ab" shown as "abc" needs 48 + 2 + 3 + 2 = 55.
    for (const auto& e : entries)
        needed += static_cast<DWORD>(sizeof(ENUM_SERVICE_STATUSA) + e.name.size() + e.display.size() + 2);
    *bytesNeeded = needed;
    *servicesReturned = 0;
    // It is all or nothing: a short buffer gets no entries, only the size needed. With no
    // dependents needed is 0, so even a null buffer succeeds.
    if (needed > bufferSize || (services == nullptr && needed > 0)) return Fail(ERROR_MORE_DATA);
    // The texts start after the whole array, which keeps services[i] contiguous for the caller.
    char* strings = reinterpret_cast<char*>(services) + entries.size() * sizeof(ENUM_SERVICE_STATUSA);
    for (size_t i = 0; i < entries.size(); ++i) {
        services[i].lpServiceName = strings;
        std::memcpy(strings, entries[i].name.c_str(), entries[i].name.size() + 1);
        strings += entries[i].name.size() + 1;
        services[i].lpDisplayName = strings;
        std::memcpy(strings, entries[i].display.c_str(), entries[i].display.size() + 1);
        strings += entries[i].display.size() + 1;
        services[i].ServiceStatus = entries[i].status;
    }
    *servicesReturned = static_cast<DWORD>(entries.size());
    *bytesNeeded = 0;
    return TRUE;
}

BOOL GetServiceKeyNameA(SC_HANDLE manager, const char* displayName, char* serviceName, DWORD* size) {
    if (!IsHandle(manager, true)) return Fail(ERROR_INVALID_HANDLE);
    if (displayName == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto key = platform::FindServiceByDisplayName(displayName);
    if (!key) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    return CopyName(*key, serviceName, size);
}

BOOL GetServiceDisplayNameA(SC_HANDLE manager, const char* name, char* displayName, DWORD* size) {
    if (!IsHandle(manager, true)) return Fail(ERROR_INVALID_HANDLE);
    if (name == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    auto config = platform::ReadServiceConfig(name);
    if (!config) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    return CopyName(config->displayName, displayName, size);
}

// The service process side: one service per process.
namespace {

// What the dispatcher thread and the service's own threads share. At most one of handler and
// handlerEx is set, since registering one clears the other. Attached turns true once the host has
// accepted the attach, and handlers are refused until then.
struct DispatcherState {
    std::mutex mutex;
    std::string name;
    LPHANDLER_FUNCTION handler = nullptr;
    LPHANDLER_FUNCTION_EX handlerEx = nullptr;
    void* context = nullptr;
    SERVICE_STATUS_HANDLE__ statusHandle;
    bool attached = false;
};

// The state is made on first use and stays at one address until the process exits, so the status
// handle pointing into it stays valid.
DispatcherState& Dispatcher() {
    static DispatcherState state;
    return state;
}

}  // namespace

// Blocks the calling thread for the life of the service. Only the first table entry is run, and
// the service's name comes from the environment, not from the table.
BOOL StartServiceCtrlDispatcherA(const SERVICE_TABLE_ENTRYA* table) {
    if (table == nullptr || table[0].lpServiceProc == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    const char* name = std::getenv(syshost::kServiceNameVariable);
    if (name == nullptr || *name == '\0') return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    DispatcherState& state = Dispatcher();
    {
        std::lock_guard lock(state.mutex);
        if (state.attached) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
        state.name = name;
        state.statusHandle.name = name;
    }
    syshost::MessageWriter attach(syshost::ServiceAttach);
    attach.PutString(name);
    platform::client::HostReply reply;
    // A failed attach leaves attached false, so the dispatcher may be called again.
    if (!CallHostGranted(attach, reply)) return Fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    std::vector<std::string> arguments;
    const std::uint32_t count = reply.Fields().GetU32();
    // Ok() ends the loop when the message runs out before the announced count, so a wrong count
    // cannot keep it going.
    for (std::uint32_t i = 0; i < count && reply.Fields().Ok(); ++i)
        arguments.push_back(reply.Fields().GetString());
    // The main function gets at least one argument, the service name as argv[0].
    if (arguments.empty()) arguments.emplace_back(name);
    {
        std::lock_guard lock(state.mutex);
        // Must come before the service thread starts: its main function usually registers a
        // handler first, and that would fail while attached is false.
        state.attached = true;
    }

    std::vector<char*> argv;
    // The pointers lead into the strings of arguments, so that vector must not change from here
    // on. Both vectors outlive the service thread because it is joined before they go.
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Lets the dispatcher wait for the main function with a time limit, which std::thread::join
    // does not offer. The thread holds a share of it.
    struct MainEnd {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
    };
    auto mainEnd = std::make_shared<MainEnd>();
    // The count is taken from arguments, not argv, so the closing null pointer is not counted.
    std::thread serviceMain([proc = table[0].lpServiceProc, count = static_cast<DWORD>(arguments.size()),
                             args = argv.data(), mainEnd] {
        proc(count, args);
        std::lock_guard lock(mainEnd->mutex);
        mainEnd->done = true;
        mainEnd->ended.notify_all();
    });

    // Hands one control to the service's handler (the one registered when it comes).
    auto deliver = [&state](DWORD code, DWORD eventType) {
        LPHANDLER_FUNCTION handler = nullptr;
        LPHANDLER_FUNCTION_EX handlerEx = nullptr;
        void* context = nullptr;
        {
            // The handler is copied under the lock but called outside it. It may register another
            // handler, which takes this same non-recursive mutex and would deadlock if it were
            // still held.
            std::lock_guard lock(state.mutex);
            handler = state.handler;
            handlerEx = state.handlerEx;
            context = state.context;
        }
        // With no handler registered yet the control is dropped, and the loop still reports it as
        // done.
        if (handlerEx != nullptr)
            handlerEx(code, eventType, nullptr, context);
        else if (handler != nullptr)
            handler(code);
    };

    // Hand each control to the handler until the service has reported that it stopped.
    bool hostLost = false;
    for (;;) {
        syshost::MessageWriter wait(syshost::ServiceWaitControl);
        wait.PutString(name);
        platform::client::HostReply control;
        // Blocks until the host has a control or the call fails. A failure is taken as the loss of
        // the host, not tried again.
        if (!CallHostGranted(wait, control, true)) {
            hostLost = true;
            break;
        }
        const std::uint32_t code = control.Fields().GetU32();
        if (code == syshost::kServiceEnded) break;
        // The event type of a power event; 0 for the other controls.
        const std::uint32_t eventType = control.Fields().GetU32();
        deliver(code, eventType);
        // Sent only after the handler has returned, so the host learns that the control was
        // handled, not merely received. The outcome is not looked at; the next wait shows whether
        // the host still answers.
        syshost::MessageWriter done(syshost::ServiceControlDone);
        done.PutString(name).PutU32(code);
        platform::client::HostReply ignored;
        CallHostGranted(done, ignored);
    }
    if (hostLost) {
        // The host was the machine's service control manager: with it gone the machine is going
        // down, and no service may run on without one. The service is asked to stop as at a
        // shutdown; one that has not ended within the bound ends with its process.
        deliver(SERVICE_CONTROL_STOP, 0);
        std::unique_lock lock(mainEnd->mutex);
        // The bound runs from the handler's return, since deliver calls it on this thread. The
        // predicate also covers a main function that ended before the wait began. _Exit is used
        // because the service thread is still running: it ends the process at once, without
        // destructors or exit handlers.
        if (!mainEnd->ended.wait_for(lock, kStopAfterHostLossBound, [&] { return mainEnd->done; })) std::_Exit(1);
    }
    // After an ordinary end there is no time limit: the dispatcher returns only when the main
    // function has.
    serviceMain.join();
    return TRUE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerA(const char* serviceName, LPHANDLER_FUNCTION handler) {
    DispatcherState& state = Dispatcher();
    std::lock_guard lock(state.mutex);
    // Two causes share this test and the error tells them apart: a null handler once attached, or
    // no attached dispatcher in this process.
    if (!state.attached || handler == nullptr) {
        SetLastError(state.attached ? ERROR_INVALID_PARAMETER : ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    (void)serviceName;  // one service per process: the name is the dispatcher's
    // Registering again replaces the earlier handler, and clearing handlerEx matters because
    // deliver prefers it when both are set. The handle returned is the same each time.
    state.handler = handler;
    state.handlerEx = nullptr;
    return &state.statusHandle;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerExA(const char* serviceName, LPHANDLER_FUNCTION_EX handler,
                                                    void* context) {
    DispatcherState& state = Dispatcher();
    std::lock_guard lock(state.mutex);
    if (!state.attached || handler == nullptr) {
        SetLastError(state.attached ? ERROR_INVALID_PARAMETER : ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    (void)serviceName;
    state.handlerEx = handler;
    state.handler = nullptr;
    // Given back to the handler with each control. Only the pointer is kept, so what it refers to
    // must stay alive as long as controls can arrive.
    state.context = context;
    return &state.statusHandle;
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) {
    // The address itself is the check: only the handle from a register call equals it, and a
    // foreign pointer is refused before its name is read.
    if (handle == nullptr || handle != &Dispatcher().statusHandle) return Fail(ERROR_INVALID_HANDLE);
    if (status == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    syshost::MessageWriter request(syshost::ServiceSetStatus);
    request.PutString(handle->name)
        .PutU32(status->dwServiceType)
        .PutU32(status->dwCurrentState)
        .PutU32(status->dwControlsAccepted)
        .PutU32(status->dwWin32ExitCode)
        .PutU32(status->dwServiceSpecificExitCode)
        .PutU32(status->dwCheckPoint)
        .PutU32(status->dwWaitHint);
    platform::client::HostReply reply;
    return CallHostGranted(request, reply);
}
