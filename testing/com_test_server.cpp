// kvcomtest_server: the local server of the COM tests. Started by the system host with "-Embedding"
// (LocalServer32) it serves the test class until its last object goes; run as a service (its
// service's image path names "-Service", and so must the service arguments COM starts it with) it
// serves until the service is stopped. Options before the
// switch: --owner-only (only its own user may call), --never-register (for the activation bound),
// --exit-at-once (a server that fails before it registers), --linger-at-end FILE (once its last
// object went, it makes FILE with its process id and waits, up to 10 s, for FILE.go before it
// revokes its class and ends: a server caught in its end).
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "platform/client/processes/service_control.h"
#include "platform/com/com_api.h"
#include "platform/com/com_module.h"
#include "platform/base/security.h"
#include "platform/base/user_identity.h"
#include "testing/com_test_interface.h"

namespace {

bool g_ownerOnly = false;
std::string g_lingerFile;

// Makes the linger file, then waits for its go file (within a bound).
void LingerAtEnd() {
    if (g_lingerFile.empty()) return;
    if (FILE* file = std::fopen((g_lingerFile + ".tmp").c_str(), "w")) {
        std::fprintf(file, "%d\n", static_cast<int>(::getpid()));
        std::fclose(file);
        std::rename((g_lingerFile + ".tmp").c_str(), g_lingerFile.c_str());
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(g_lingerFile + ".go") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The last object going ends a server that is not a service.
class TestModule : public CComModule {
public:
    LONG Unlock() override {
        const LONG left = CComModule::Unlock();
        if (left == 0 && !service_) Quit();
        return left;
    }
    void Quit() {
        std::lock_guard lock(mutex_);
        quit_ = true;
        changed_.notify_all();
    }
    // Until Quit, or until nobody has made an object for a minute. A server that is not a service
    // takes no new client once its last object went; one that got an object meanwhile keeps it
    // serving until that object goes too.
    void Run() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::minutes(1), [&] { return quit_ || GetLockCount() > 0; });
        for (;;) {
            changed_.wait(lock, [&] { return quit_ || (GetLockCount() == 0 && !service_); });
            if (service_) return;
            lock.unlock();
            CoSuspendClassObjects();
            lock.lock();
            if (GetLockCount() == 0) return;
            quit_ = false;
        }
    }
    bool service_ = false;

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool quit_ = false;
};

TestModule g_module;
SERVICE_STATUS_HANDLE g_status = nullptr;

int Serve() {
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 3;
    testing_support::RegisterTestInterfaces();
    HRESULT hr;
    if (g_ownerOnly) {
        // Only this process's own user.
        PSID sid = nullptr;
        platform::AllocateProcessUserSid(&sid);
        alignas(8) BYTE aclRoom[256];
        auto* acl = reinterpret_cast<ACL*>(aclRoom);
        InitializeAcl(acl, sizeof aclRoom, ACL_REVISION);
        AddAccessAllowedAce(acl, ACL_REVISION, COM_RIGHTS_EXECUTE, sid);
        SECURITY_DESCRIPTOR descriptor{};
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE);
        hr = CoInitializeSecurity(&descriptor, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT,
                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
        FreeSid(sid);
    } else {
        hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_PKT, RPC_C_IMP_LEVEL_IMPERSONATE,
                                  nullptr, EOAC_NONE, nullptr);
    }
    if (FAILED(hr)) return 4;
    IClassFactory* factory = testing_support::NewTestClassFactory(&g_module);
    DWORD cookie = 0;
    hr = CoRegisterClassObject(testing_support::CLSID_TestObj, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    factory->Release();
    if (FAILED(hr)) return 5;
    g_module.Run();
    LingerAtEnd();
    CoRevokeClassObject(cookie);
    CoUninitialize();
    return 0;
}

void ReportStatus(DWORD state) {
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP : 0u,
                          0, 0, 0, 0};
    SetServiceStatus(g_status, &status);
}

void Handler(DWORD control) {
    if (control == SERVICE_CONTROL_STOP) {
        ReportStatus(SERVICE_STOP_PENDING);
        g_module.Quit();
    }
}

void ServiceMain(DWORD argc, char** argv) {
    g_status = RegisterServiceCtrlHandlerA("KvComTest", Handler);
    if (g_status == nullptr) return;
    // Started by COM, the service gets its application id's ServiceParameters; it serves only then.
    if (argc < 2 || std::strcmp(argv[1], "-Service") != 0) {
        ReportStatus(SERVICE_STOPPED);
        return;
    }
    ReportStatus(SERVICE_RUNNING);
    Serve();
    ReportStatus(SERVICE_STOPPED);
}

}  // namespace

int main(int argc, char** argv) {
    bool service = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--owner-only") == 0) g_ownerOnly = true;
        if (std::strcmp(argv[i], "--linger-at-end") == 0 && i + 1 < argc) g_lingerFile = argv[++i];
        if (std::strcmp(argv[i], "--never-register") == 0) {
            std::this_thread::sleep_for(std::chrono::minutes(1));
            return 0;
        }
        if (std::strcmp(argv[i], "--exit-at-once") == 0) return 1;
        if (std::strcmp(argv[i], "-Service") == 0) service = true;
    }
    if (!service) return Serve();
    g_module.service_ = true;
    const SERVICE_TABLE_ENTRYA table[] = {{"KvComTest", ServiceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherA(table) ? 0 : 6;
}
