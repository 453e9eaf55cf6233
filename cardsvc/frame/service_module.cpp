// The PC/SC service's process frame: switches, registration, the service entry point, the control
// handler and Run's start-up and shut-down order.
#include "cardsvc/frame/service_module.h"

#include <cstdarg>
#include <cstdio>
#include <random>

#include "cardsvc/base/foreign_object.h"
#include "cardsvc/com/service_objects.h"
#include "cardsvc/ctinfo/ct_info_mgr.h"
#include "cardsvc/frame/reg_sc_reader_tree.h"
#include "cardsvc/launch/hidden_program.h"
#include "cardsvc/launch/smart_card_service.h"
#include "common/cardaccess/pcsc_sub_system.h"
#include "common/system/create_debug_output.h"
#include "common/system/registry.h"
#include "platform/base/beep.h"
#include "platform/base/clock.h"
#include "platform/base/error.h"
#include "platform/base/event_reporting.h"
#include "platform/base/library.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "platform/com/com_api.h"
#include "platform/registry/registry.h"

namespace {

// The constructor sets this and the destructor clears it. It exists for the service entry point,
// whose fixed signature has no room for a context pointer.
CServiceModule* g_module = nullptr;

void WINAPI_ServiceMain(DWORD argc, char** argv) {
    if (g_module != nullptr) g_module->ServiceMain(argc, argv);
}

// Unlike the service entry point, this callback gets its module from the context that ServiceMain
// hands to RegisterServiceCtrlHandlerExA, so it does not depend on g_module.
DWORD HandlerExEntry(DWORD control, DWORD eventType, void* eventData, void* context) {
    return static_cast<CServiceModule*>(context)->HandlerEx(control, eventType, eventData);
}

std::string ToText(long value) { return std::to_string(value); }

// Upper-case digits without prefix or padding: error 1073 becomes "431". A DWORD needs at most 8
// digits, so the 16-byte buffer has room to spare.
std::string HexText(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", static_cast<unsigned>(value));
    return text;
}

// A null module handle stands for the running program's own file. When the call fails it returns a
// length of 0 and the result is an empty string.
std::string OwnPath() {
    char path[1024] = {};
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    return std::string(path, length);
}

}  // namespace

CServiceModule* CurrentServiceModule() { return g_module; }

// The dummy channel lets Log run before WinMain has made the real one; WinMain recognises it by
// its type. The hooks set here are the defaults, and SetHooks replaces the whole set, so a caller
// that leaves the class hooks empty there gets a Run without class objects.
CServiceModule::CServiceModule() : debug_(std::make_unique<CDebugOutputDummy>()) {
    g_module = this;
    hooks_.execProgram = SpawnHidden;
    hooks_.modulePath = OwnPath;
    // The lambda reads debug_ when Run calls it, not now, so the classes get the channel WinMain
    // has put in place by then and not the dummy.
    hooks_.registerClassObjects = [this] {
        // The control requests the classes carry log to the service's own channel.
        ServiceCtInfoMgr().SetDebugOutput(debug_.get());
        return classes_.RegisterClassObjects();
    };
    hooks_.revokeClassObjects = [this] { return classes_.RevokeClassObjects(); };
}

CServiceModule::~CServiceModule() {
    if (runningMutex_ != nullptr) CloseHandle(runningMutex_);
    // A module constructed later has taken the pointer over, and this one must not clear it.
    if (g_module == this) g_module = nullptr;
}

void CServiceModule::Log(const std::string& text) { debug_->Write(text.c_str(), TRUE); }

// The value starts at 0, which is the "off" setting of all the values read through here: Exit,
// HardExit, DelayServiceStart and HandleSuspend.
DWORD CServiceModule::ReadProductDword(const char* name) {
    DWORD value = 0;
    CRegistry(HKEY_LOCAL_MACHINE).ReadDword(kProductKey, name, value);
    return value;
}

void CServiceModule::WriteProductDword(const char* name, DWORD value) {
    CRegistry(HKEY_LOCAL_MACHINE).WriteDword(kProductKey, name, &value);
}

// Resets the status record only; nothing is reported to the service control manager here. The
// zeroed record also supplies the exit code 0 that WinMain returns after a normal run.
void CServiceModule::Init() {
    Log("CServiceModule::Init () - START");
    m_status = {};
    m_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
    m_status.dwCurrentState = SERVICE_STOPPED;
    m_status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_POWEREVENT;
    Log("CServiceModule::Init () - STOP");
}

// Registration switches are carried out and end the process before any instance check. A normal
// start reads the AppID entry, takes the instance mutex and then blocks in Start until the run is
// over. The exit code is therefore an HRESULT from registration, a registry error,
// kSecondInstanceExit or the status record's own exit code.
int CServiceModule::WinMain(const std::string& commandLine) {
    // A channel handed in earlier through SetDebugOutput is kept; only the constructor's dummy is
    // replaced.
    if (dynamic_cast<CDebugOutputDummy*>(debug_.get()) != nullptr)
        debug_ = CreateDebugOutput(kProductKey, "PC/SC Service");
    Log(std::string("Kavira PCSC Service: ") + __DATE__ + " " + __TIME__ + " - (RELEASE)");
    Log(std::string(34, '-'));
    Log("PC/SC Service Start");
    Init();
    m_bService = true;
    m_bDebug = false;

    const ServiceSwitches switches = ScanServiceSwitches(commandLine);
    m_bDebug = switches.debug;
    switch (switches.action) {
        case ServiceAction::UnregServer: return static_cast<int>(UnregisterServer());
        case ServiceAction::RegServer: return static_cast<int>(RegisterServer(TRUE, FALSE));
        case ServiceAction::Service: return static_cast<int>(RegisterServer(TRUE, TRUE));
        case ServiceAction::Run: break;
    }

    // Whether this program runs as a service is decided by its COM registration.
    Log("Init 1");
    // A missing key ends the start with the registry error as exit code, for instance 2
    // (ERROR_FILE_NOT_FOUND) when the program was never registered. The mutex has not been touched
    // at that point.
    HKEY appIds = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID", 0, KEY_READ, &appIds);
    if (status != ERROR_SUCCESS) return static_cast<int>(status);
    Log("Init 2");
    HKEY appId = nullptr;
    status = RegOpenKeyExA(appIds, kAppId, 0, KEY_READ, &appId);
    // Closed before the status is looked at, so the success and the error path both release the
    // parent key.
    RegCloseKey(appIds);
    if (status != ERROR_SUCCESS) return static_cast<int>(status);
    Log("Init 3");
    char localService[260] = {};
    DWORD size = sizeof localService;
    DWORD type = 0;
    // Only the presence of the value counts, its text is not used. RegisterServer writes it for a
    // service and deletes it for a plain local server.
    m_bService = RegQueryValueExA(appId, "LocalService", nullptr, &type, reinterpret_cast<BYTE*>(localService),
                                  &size) == ERROR_SUCCESS;
    RegCloseKey(appId);
    Log(std::string("Is Service: ") + (m_bService ? "1" : "0"));

    if (!TakeFirstInstanceMutex()) {
        Log("#ERROR: Hups there is already an instance running...");
        Beep(1000, 400);
        // Stored unsigned, -100 becomes 0xFFFFFF9C; the return below passes the signed number.
        m_status.dwWin32ExitCode = static_cast<DWORD>(kSecondInstanceExit);
        return kSecondInstanceExit;
    }
    Log("OK, first instance");
    Start();
    return static_cast<int>(m_status.dwWin32ExitCode);
}

// True means this process may go on, which does not imply that runningMutex_ is set: when the name
// belongs to another user the start continues without a mutex. False leaves the handle null, so
// nothing is left to release.
bool CServiceModule::TakeFirstInstanceMutex() {
    // Creating and opening both return a valid handle, and only the last error tells them apart.
    // Clearing it first keeps an older ERROR_ALREADY_EXISTS from being taken for this call's
    // answer.
    SetLastError(ERROR_SUCCESS);
    runningMutex_ = CreateMutexA(nullptr, TRUE, kRunningMutex);
    // Read at once, because the calls that follow, logging included, may overwrite it.
    const DWORD error = GetLastError();
    if (runningMutex_ == nullptr) {
        // An object of that name this user may not open was made by another user: no instance of
        // the service, which would have made it as this user. It neither blocks nor stands for one.
        if (error == ERROR_ACCESS_DENIED) {
            Log(std::string("#WARNING: \"") + kRunningMutex + "\" belongs to another user - ignored");
            return true;
        }
        return false;
    }
    // A newly created mutex belongs to this thread already, through the initial-owner argument
    // TRUE. For an existing one that argument is ignored, which is why the wait further down is
    // needed.
    if (error != ERROR_ALREADY_EXISTS) return true;
    // Another, unprivileged user's object of that name stands for no instance of the service.
    std::uint32_t creator = 0;
    if (MadeByAnotherUser(runningMutex_, creator)) {
        Log(std::string("#WARNING: \"") + kRunningMutex + "\" belongs to another user (uid " + std::to_string(creator) +
            ") - ignored");
        CloseHandle(runningMutex_);
        runningMutex_ = nullptr;
        return true;
    }
    // The object was there already: an instance holds it; one nobody holds stands for nothing.
    const DWORD wait = WaitForSingleObject(runningMutex_, 0);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return true;
    CloseHandle(runningMutex_);
    runningMutex_ = nullptr;
    return false;
}

// In service mode the dispatcher blocks until the service has stopped, and Run is reached through
// ServiceMain. If the dispatcher cannot connect, as when the program is started from a console,
// the same work is done directly on this thread.
void CServiceModule::Start() {
    if (m_bService) {
        // The row of null pointers marks the end of the table for the dispatcher.
        const SERVICE_TABLE_ENTRYA table[] = {{m_szServiceName.c_str(), WINAPI_ServiceMain}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherA(table)) {
            // Must come before Run. Run, LogEvent and Unlock all read this flag: from here on the
            // events go to stdout, and the last Unlock may end the process.
            m_bService = false;
            Run();
        }
        return;
    }
    Run();
}

// Called by the dispatcher through WINAPI_ServiceMain. The control handler is registered first
// because its handle is needed for every status report; without it the service never enters Run.
// Run then blocks until a quit is posted, and STOPPED is the last thing reported.
void CServiceModule::ServiceMain(DWORD, char**) {
    m_status.dwCurrentState = SERVICE_START_PENDING;
    m_hServiceStatus = RegisterServiceCtrlHandlerExA(m_szServiceName.c_str(), HandlerExEntry, this);
    if (m_hServiceStatus == nullptr) {
        LogEvent("Handler not installed");
        return;
    }
    SetServiceStatus(SERVICE_START_PENDING);
    m_status.dwWin32ExitCode = 0;
    m_status.dwCheckPoint = 0;
    m_status.dwWaitHint = 0;
    EnsureSid();
    Run();
    // Stopped means another start may come at once, while this process still ends (on a busy
    // machine that takes a while): the instance mutex must not turn that start away.
    ReleaseFirstInstanceMutex();
    SetServiceStatus(SERVICE_STOPPED);
}

// Does nothing without a handle, since TakeFirstInstanceMutex can succeed without one. Setting the
// member to null keeps the destructor from closing the handle a second time.
void CServiceModule::ReleaseFirstInstanceMutex() {
    if (runningMutex_ == nullptr) return;
    ReleaseMutex(runningMutex_);
    CloseHandle(runningMutex_);
    runningMutex_ = nullptr;
}

void CServiceModule::EnsureSid() {
    CRegistry registry(HKEY_LOCAL_MACHINE);
    std::string sid;
    // An existing identifier is kept, so it stays the same over all later starts.
    if (registry.ReadString(kProductKey, "SID", sid)) return;
    // An installation identifier: 16 random bytes as 32 upper-case hex digits.
    std::random_device source;
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; ++i) {
        // Only the low byte of each random number is used, and it gives two digits: 0xA7 becomes
        // 'A' from the upper four bits and '7' from the lower four.
        const unsigned byte = source() & 0xFF;
        sid += kDigits[byte >> 4];
        sid += kDigits[byte & 0xF];
    }
    registry.WriteString(kProductKey, "SID", sid.c_str());
}

// The state is recorded even without a status handle, so Status() is right when the module runs
// outside the service manager. The leading :: selects the Windows function instead of this method
// of the same name.
void CServiceModule::SetServiceStatus(DWORD state) {
    m_status.dwCurrentState = state;
    if (m_hServiceStatus != nullptr) ::SetServiceStatus(m_hServiceStatus, &m_status);
}

// Callable from any thread: the control handler, the Exit watcher and Unlock all end Run this way.
// The flag changes under loopLock_ so that a waiter between its check and its sleep cannot miss
// it. Run and the watcher wait on the same condition, hence notify_all.
void CServiceModule::PostQuit() {
    std::lock_guard lock(loopLock_);
    quit_ = true;
    loopWake_.notify_all();
}

LONG CServiceModule::Unlock() {
    const LONG left = CComModule::Unlock();
    // A plain local server ends when its last reference goes. A service stays until it is told to
    // stop, and a debug start stays up as well.
    if (left == 0 && !m_bService && !m_bDebug) PostQuit();
    return left;
}

// Brings COM, the class objects and the reader threads up, blocks until quit_ is set and takes
// them down again. The HRESULTs are logged but do not stop the start. It may be called again after
// it has returned.
void CServiceModule::Run() {
    {
        // The flag is still set from an earlier run and would end the wait below at once.
        std::lock_guard lock(loopLock_);
        quit_ = false;
    }
    // In the multithreaded apartment COM delivers calls on its own threads, so this thread needs
    // no message pump and can wait on a condition variable.
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Log("CoInitialize (" + ToText(hr) + ")");
    // Every local process of the machine may call the service's objects; network callers cannot
    // reach a local server at all.
    hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE,
                              nullptr, EOAC_NONE, nullptr);
    Log("CoInitializeSecurity (" + ToText(hr) + ")");
    hr = hooks_.registerClassObjects ? hooks_.registerClassObjects() : S_OK;
    Log("RegisterClassObjects (" + ToText(hr) + ")");
    // Cleared before the watcher starts, since a value left from the last stop would end this run
    // at its first poll.
    WriteProductDword("Exit", 0);
    if (hooks_.startSerialChannel && !hooks_.startSerialChannel(debug_.get()))
        Log("Can't start virt WTS Port (" + std::to_string(GetLastError()) + ")");
    if (m_bService) {
        Log("Set Service Status to <Running>");
        // Reported before the optional delay and the thread start, so a long DelayServiceStart
        // does not count as start-pending time.
        SetServiceStatus(SERVICE_RUNNING);
    } else {
        Log("Set Status to <Running> (No Service)");
    }
    if (SystemStartsSmartCardService())
        Log("Win 8 or later. Don't start scardsvr...");
    else
        EnsureSmartCardService([this](const std::string& line) { Log(line); });
    LogReaderDiagnostics();

    const DWORD delay = ReadProductDword("DelayServiceStart");
    // 0 means no delay. The beep marks the end of the wait.
    if (delay != 0) {
        Log("Delaying Service Start for " + std::to_string(delay) + " ms");
        platform::GetClock().SleepMs(delay);
        Beep(1000, 500);
    }
    Log("Starting Threads....");
    if (hooks_.startCallingHome) hooks_.startCallingHome(debug_.get());
    // The control-request executor gets the channel here.
    if (hooks_.threads != nullptr) hooks_.threads->StartThreads(debug_.get());
    Log("Threads started!");

    {
        // The watcher lives only in this block. Leaving the block joins it, so it no longer runs
        // while the threads are stopped and COM is shut down.
        std::jthread watcher([this](std::stop_token stop) { WatchExitRequest(stop); });
        std::unique_lock lock(loopLock_);
        // The predicate covers spurious wake-ups as well as a quit posted during start-up, before
        // this thread began to wait.
        loopWake_.wait(lock, [this] { return quit_; });
        // The watcher needs loopLock_ to come out of its own wait, so the lock has to be free
        // before the join at the end of the block.
        lock.unlock();
        watcher.request_stop();
    }
    Log("Message Loop stopped....");
    // HardExit leaves out only the stopping of the reader threads; the remote parts are still
    // ended and the class objects still revoked.
    if (ReadProductDword("HardExit") != 0) {
        Log("Skipping Stop Threads...");
    } else if (hooks_.threads != nullptr) {
        hooks_.threads->StopThreads();
    }
    if (hooks_.stopRemote) hooks_.stopRemote();
    // Revoking needs COM, so it has to come before CoUninitialize.
    hr = hooks_.revokeClassObjects ? hooks_.revokeClassObjects() : S_OK;
    Log("RevokeClassObjects (" + ToText(hr) + ")");
    CoUninitialize();
}

// Writes to the log only; nothing in the start depends on what is found.
void CServiceModule::LogReaderDiagnostics() {
    CRegScReaderTree tree;
    Log("Connected Kavira Lumen readers: " + std::to_string(tree.CountLinkedReaders()));
    CPcScSubSystem pcsc;
    std::vector<std::string> readers;
    // If the library or the context is not available the list stays empty, the loop logs nothing
    // and the last line reports 0.
    if (pcsc.LoadWinScard() && pcsc.EstablishContext()) pcsc.ListReaders(readers);
    bool lumen = false;
    for (const auto& name : readers) {
        Log("PC/SC readers:");
        Log(" - " + name);
        if (name.find("Kavira RFID Lumen") != std::string::npos) lumen = true;
    }
    platform::GetClock().SleepMs(100);
    Log(std::string("Waited for Kavira Lumen readers: ") + (lumen ? "1" : "0"));
}

// Polls the Exit value about every 200 ms, so that another program can end the run through the
// registry. It ends when it finds a non-zero value, when quit_ is set elsewhere or when a stop is
// requested.
void CServiceModule::WatchExitRequest(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (ReadProductDword("Exit") != 0) {
            // PostQuit takes loopLock_ itself, so this thread must not hold it yet; the lock below
            // is taken only after this check.
            PostQuit();
            return;
        }
        // Woken at once when the loop ends for another reason.
        std::unique_lock lock(loopLock_);
        // It is quit_ that ends this wait early, not the stop token. Run requests the stop only
        // after quit_ is true, so the join does not have to sit out the interval. A timeout
        // returns false and leads to the next poll.
        if (loopWake_.wait_for(lock, std::chrono::milliseconds(200), [this] { return quit_; })) return;
    }
}

DWORD CServiceModule::HandlerEx(DWORD control, DWORD eventType, void*) {
    Log("HandlerEx <CTRL: " + std::to_string(control) + "> / <ET: " + std::to_string(eventType) + ">");
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // The pending state has to be recorded before the quit is posted. Run may end right
            // after it and ServiceMain then reports STOPPED, which a late STOP_PENDING would
            // overwrite.
            SetServiceStatus(SERVICE_STOP_PENDING);
            PostQuit();
            break;
        case SERVICE_CONTROL_PAUSE:
        case SERVICE_CONTROL_CONTINUE:
        case SERVICE_CONTROL_INTERROGATE: break;
        case SERVICE_CONTROL_POWEREVENT: HandlePowerEvent(eventType); break;
        default: LogEvent("Fehlerhafte Dienstanforderung"); break;
    }
    Log("HandlerEx: Exit");
    return 0;
}

// The handler form without event data. Only stop acts; pause to shutdown (2 to 5) pass silently
// and other numbers are logged as faulty requests.
void CServiceModule::Handler(DWORD control) {
    if (control == SERVICE_CONTROL_STOP) {
        SetServiceStatus(SERVICE_STOP_PENDING);
        PostQuit();
    } else if (control < SERVICE_CONTROL_PAUSE || control > SERVICE_CONTROL_SHUTDOWN) {
        LogEvent("Fehlerhafte Dienstanforderung");
    }
}

// HandleSuspend is read anew for each event, so a change applies without a restart. 0 ignores
// suspend and resume, 1 stops and starts the reader threads, and anything above also restarts the
// USB hubs on resume.
void CServiceModule::HandlePowerEvent(DWORD eventType) {
    const DWORD handleSuspend = ReadProductDword("HandleSuspend");
    Log("HandlerEx - PowerEvent: <" + std::to_string(eventType) + "> HandleEvent: " + std::to_string(handleSuspend));
    switch (eventType) {
        case PBT_APMSUSPEND:
        case PBT_APMSTANDBY:
            Log(eventType == PBT_APMSUSPEND ? "PE: APM Suspend" : "PE: APM Standby");
            if (handleSuspend == 0) {
                Log("PE: Suspend oder Standby - Not handled");
                return;
            }
            Log("PE: Suspend oder Standby - Stopping all threads");
            if (hooks_.threads != nullptr) hooks_.threads->StopThreads();
            Log("PE: Suspend oder Standby - All threads stoppend");
            return;
        case PBT_APMRESUMECRITICAL:
        case PBT_APMRESUMESUSPEND:
        case PBT_APMRESUMESTANDBY: {
            if (handleSuspend == 0) {
                Log("PE: Resume - Not handeled");
                return;
            }
            Log("PE: Resume - Starting all threads");
            // The hubs are restarted while the reader threads are still stopped, and the 2000 ms
            // pause gives the devices time before the threads come up.
            if (handleSuspend > 1) {
                std::string installDir;
                CRegistry(HKEY_LOCAL_MACHINE).ReadString(kProductKey, "InstallDir", installDir);
                std::string program;
                const auto argv = ResetUsbHubsCommand(installDir, program);
                const UINT result = hooks_.execProgram ? hooks_.execProgram(program, argv) : 0;
                // The WinExec convention: 32 and above mean started, lower numbers are errors. A
                // missing hook gives 0 and so takes the error branch. In either case the threads
                // are started afterwards.
                if (result > 31) {
                    Log("PE: ResetUsbHubs executed");
                    platform::GetClock().SleepMs(2000);
                } else {
                    Log("PE: # Error ResetUsbHubs (ret=" + std::to_string(result) + ")");
                }
            }
            if (hooks_.threads != nullptr) hooks_.threads->StartThreads(debug_.get());
            Log("PE: Resume - All threads started");
            return;
        }
        default: return;
    }
}

// Takes a printf format; text beyond 255 characters is cut off. Outside service mode the line goes
// to stdout, flushed at once, otherwise to the event log as one insertion string under the
// service's name.
void CServiceModule::LogEvent(const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (!m_bService) {
        std::printf("%s\n", text);
        std::fflush(stdout);
        return;
    }
    HANDLE source = RegisterEventSourceA(nullptr, m_szServiceName.c_str());
    if (source == nullptr) return;
    const char* strings[] = {text};
    ReportEventA(source, EVENTLOG_INFORMATION_TYPE, 0, 0, nullptr, 1, 0, strings, nullptr);
    DeregisterEventSource(source);
}

BOOL CServiceModule::IsInstalled() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return FALSE;
    SC_HANDLE service = OpenServiceA(manager, m_szServiceName.c_str(), SERVICE_QUERY_CONFIG);
    const BOOL installed = service != nullptr;
    if (service != nullptr) CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return installed;
}

// An existing entry counts as success and is left as it is, with its old path. RegisterServer
// therefore uninstalls first.
BOOL CServiceModule::Install() {
    Log("Install Service - START");
    if (IsInstalled()) {
        Log("Already installed");
        return TRUE;
    }
    Log("Opening SC Manager...");
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) {
        Log("#Error " + std::to_string(GetLastError()));
        return FALSE;
    }
    Log("SC Manager successfully opened");
    const std::string path = hooks_.modulePath ? hooks_.modulePath() : OwnPath();
    Log("Modul Path: <" + path + ">");
    // The dependency list ends with an empty string, so it needs two zero bytes: the written one
    // and the literal's own.
    static const char kDependencies[] = "RPCSS\0";
    // No account name: the local system account, the host's own user.
    SC_HANDLE service = CreateServiceA(manager, m_szServiceName.c_str(), m_szDisplayName.c_str(), SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS, SERVICE_AUTO_START,
                                       SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, kDependencies, nullptr,
                                       nullptr);
    if (service == nullptr) {
        Log("#Error Creating Service " + HexText(GetLastError()));
        CloseServiceHandle(manager);
        return FALSE;
    }
    Log("Service successfully created!");
    // A writable array, because SERVICE_DESCRIPTIONA takes a non-const pointer.
    char description[] = "Mandatory for all Kavira smart card readers";
    SERVICE_DESCRIPTIONA info{description};
    ChangeServiceConfig2A(service, SERVICE_CONFIG_DESCRIPTION, &info);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    Log("Install Service - STOP");
    return TRUE;
}

// A service that is not installed counts as removed.
BOOL CServiceModule::Uninstall() {
    if (!IsInstalled()) return TRUE;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (manager == nullptr) return FALSE;
    SC_HANDLE service = OpenServiceA(manager, m_szServiceName.c_str(), SERVICE_STOP | DELETE_ACCESS);
    if (service == nullptr) {
        CloseServiceHandle(manager);
        return FALSE;
    }
    SERVICE_STATUS status{};
    // The result is not checked, since the call also fails for a service that is not running.
    // DeleteService only marks the entry; it disappears once the service has stopped and the open
    // handles are closed.
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    const BOOL deleted = DeleteService(service);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return deleted;
}

// Writes the AppID entries, then installs the service if asked, then registers the classes. A
// failed service installation does not keep the classes from being registered, but it is the error
// returned.
HRESULT CServiceModule::RegisterServer(BOOL /*registerTypeLib*/, BOOL asService) {
    Log("Register Server - START");
    HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) return hr;
    // Removes an older service entry: a local-server registration must not leave one behind, and a
    // service registration has to write the current program path.
    Uninstall();
    Log("Register Server");
    CRegistry classes(HKEY_CLASSES_ROOT);
    const std::string appIdKey = std::string("AppID\\") + kAppId;
    // A null name addresses the key's default value. The opens below do not create keys, so they
    // rely on these writes.
    classes.WriteString(appIdKey.c_str(), nullptr, "cardsvc");
    classes.WriteString("AppID\\cardsvc.exe", "AppID", kAppId);

    HKEY appIds = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_CLASSES_ROOT, "AppID", 0, KEY_WRITE, &appIds);
    if (status != ERROR_SUCCESS) {
        Log("#ERROR Creating Reg Entry (1) " + std::to_string(status));
        CoUninitialize();
        return static_cast<HRESULT>(status);
    }
    HKEY appId = nullptr;
    status = RegOpenKeyExA(appIds, kAppId, 0, KEY_WRITE, &appId);
    RegCloseKey(appIds);
    if (status != ERROR_SUCCESS) {
        Log("#ERROR Creating Reg Entry (2) " + std::to_string(status));
        CoUninitialize();
        return static_cast<HRESULT>(status);
    }
    // WinMain takes the mere presence of this value for service mode, so it goes first and comes
    // back only for a service. Its absence is no error here.
    RegDeleteValueA(appId, "LocalService");
    if (asService) {
        Log("Is Service");
        const auto setText = [&](const char* name, const std::string& text) {
            // The stored size of a REG_SZ includes the terminating zero: "cardsvc" is written with
            // 8 bytes.
            RegSetValueExA(appId, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1));
        };
        setText("LocalService", "cardsvc");
        setText("ServiceParameters", "-Service");
        RegCloseKey(appId);
        if (!Install()) hr = E_FAIL;
    } else {
        RegCloseKey(appId);
    }
    const HRESULT registered = CServiceClasses::RegisterClasses(hooks_.modulePath ? hooks_.modulePath() : OwnPath());
    if (FAILED(registered)) {
        Log("#ERROR Registering the classes " + HexText(static_cast<DWORD>(registered)));
        // The first failure is kept, so an E_FAIL from Install is not replaced.
        if (SUCCEEDED(hr)) hr = registered;
    }
    CoUninitialize();
    // CoInitialize answers S_FALSE when COM was already initialised on this thread; callers get a
    // plain S_OK for it.
    return SUCCEEDED(hr) ? S_OK : hr;
}

// Undoes both kinds of registration. Only a failed COM initialisation is reported; what the single
// removals answer is not checked, so it can be run when parts are already gone.
HRESULT CServiceModule::UnregisterServer() {
    Log("UnregisterServer () - START");
    const HRESULT hr = CoInitialize(nullptr);
    if (FAILED(hr)) return hr;
    CRegistry classes(HKEY_CLASSES_ROOT);
    classes.DeleteEntry((std::string("AppID\\") + kAppId).c_str());
    classes.DeleteEntry("AppID\\cardsvc.exe");
    CServiceClasses::UnregisterClasses();
    Uninstall();
    CoUninitialize();
    Log("UnregisterServer () - STOP");
    return S_OK;
}
