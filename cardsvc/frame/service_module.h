// The process frame of the PC/SC service: command line, registration with COM and with the service
// control manager, the service entry point and control handler, and Run, which brings COM and the
// reader threads up and pumps until it is told to stop. The reader threads themselves are the
// thread manager's; the module reaches them through IReaderThreadControl.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cardsvc/com/service_classes.h"
#include "cardsvc/frame/service_switches.h"
#include "cardsvc/threads/reader_thread_control.h"
#include "common/system/debug_output.h"
#include "platform/base/handle.h"
#include "platform/client/processes/service_control.h"
#include "platform/com/com_module.h"

inline constexpr DWORD SERVICE_ACCEPT_POWEREVENT = 0x40;
inline constexpr DWORD SERVICE_CONTROL_POWEREVENT = 13;
inline constexpr DWORD PBT_APMSUSPEND = 4;
inline constexpr DWORD PBT_APMSTANDBY = 5;
inline constexpr DWORD PBT_APMRESUMECRITICAL = 6;
inline constexpr DWORD PBT_APMRESUMESUSPEND = 7;
inline constexpr DWORD PBT_APMRESUMESTANDBY = 8;

class CServiceModule : public CComModule {
public:
    static constexpr const char* kAppId = "{922F0BB5-E558-412F-AF85-0639839F3821}";
    static constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";
    static constexpr const char* kRunningMutex = "cardsvc_running";
    static constexpr int kSecondInstanceExit = -100;

    // What the module starts but does not own: replaced by tests, filled in by the program.
    struct Hooks {
        IReaderThreadControl* threads = nullptr;
        // Registers / revokes the class objects (by default CtApiObj and SigAllObj); empty: no
        // classes to serve.
        std::function<HRESULT()> registerClassObjects;
        std::function<HRESULT()> revokeClassObjects;
        // Starts a program hidden with its argument vector (never through a shell); 32 or more when
        // it started, as WinExec answers.
        std::function<UINT(const std::string& program, const std::vector<std::string>& argv)> execProgram;
        // The running program's own path, for the service entry.
        std::function<std::string()> modulePath;
        // Started at start-up with the debug channel: the virtual serial channel for remote-desktop
        // clients (FALSE: it could not start) and the calling-home trigger; empty: not started.
        std::function<BOOL(CDebugOutput*)> startSerialChannel;
        std::function<void(CDebugOutput*)> startCallingHome;
        // Ends both before the service reports that it stopped, so that their threads never keep the
        // process (and its instance mutex) beyond the stop a next start may follow at once.
        std::function<void()> stopRemote;
    };

    CServiceModule();
    ~CServiceModule() override;

    void SetHooks(Hooks hooks) { hooks_ = std::move(hooks); }
    // The thread manager alone; the other hooks keep their defaults.
    void SetThreadControl(IReaderThreadControl* threads) { hooks_.threads = threads; }
    // The serial channel's and the calling-home trigger's start alone.
    void SetRemoteStarts(std::function<BOOL(CDebugOutput*)> serialChannel, std::function<void(CDebugOutput*)> callingHome,
                         std::function<void()> stop) {
        hooks_.startSerialChannel = std::move(serialChannel);
        hooks_.startCallingHome = std::move(callingHome);
        hooks_.stopRemote = std::move(stop);
    }
    // The channel "PC/SC Service" (made by WinMain; tests hand in their own).
    void SetDebugOutput(std::unique_ptr<CDebugOutput> debug) { debug_ = std::move(debug); }
    CDebugOutput& Debug() { return *debug_; }

    // The process body: the command line without the program's name; the process exit code.
    int WinMain(const std::string& commandLine);
    void Init();
    void Start();
    void ServiceMain(DWORD argc, char** argv);
    void Run();
    DWORD HandlerEx(DWORD control, DWORD eventType, void* eventData);
    void Handler(DWORD control);
    void SetServiceStatus(DWORD state);
    void LogEvent(const char* format, ...) __attribute__((format(printf, 2, 3)));

    BOOL Install();
    BOOL Uninstall();
    BOOL IsInstalled();
    HRESULT RegisterServer(BOOL registerTypeLib, BOOL asService);
    HRESULT UnregisterServer();

    LONG Unlock() override;
    // The quit message to the main thread's loop.
    void PostQuit();

    const std::string& ServiceName() const { return m_szServiceName; }
    const SERVICE_STATUS& Status() const { return m_status; }
    bool IsService() const { return m_bService; }
    void SetService(bool service) { m_bService = service; }

private:
    void Log(const std::string& text);
    // Takes "cardsvc_running" for this process; false when another instance holds it.
    bool TakeFirstInstanceMutex();
    void ReleaseFirstInstanceMutex();
    void WatchExitRequest(std::stop_token stop);
    void EnsureSid();
    void LogReaderDiagnostics();
    void HandlePowerEvent(DWORD eventType);
    DWORD ReadProductDword(const char* name);
    void WriteProductDword(const char* name, DWORD value);

    std::string m_szServiceName = "cardsvc";
    std::string m_szDisplayName = "Kavira PC/SC COM Service ";
    SERVICE_STATUS_HANDLE m_hServiceStatus = nullptr;
    SERVICE_STATUS m_status{};
    bool m_bService = true;
    bool m_bDebug = false;
    std::unique_ptr<CDebugOutput> debug_;
    Hooks hooks_;
    HANDLE runningMutex_ = nullptr;
    CServiceClasses classes_;

    std::mutex loopLock_;
    std::condition_variable loopWake_;
    bool quit_ = false;
};

// The process's module, for the service entry point and the control handler.
CServiceModule* CurrentServiceModule();
