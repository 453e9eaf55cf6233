#include "testing/installed_card_service.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "common/system/registry.h"
#include "platform/client/processes/process.h"
#include "platform/client/processes/service_control.h"
#include "testing/child_process.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {
constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";
// The set-up copies the build's programs and libraries into the root, a few hundred MB in the
// sanitized build: seconds, but more than two minutes on a loaded machine where many tests do the
// same. The bound is for a set-up that hangs.
constexpr DWORD kSetupWaitMs = 240000;
}  // namespace

InstalledCardService::~InstalledCardService() {
    if (started_) Stop();
}

bool InstalledCardService::Install() {
    if (installed_) return true;
    const fs::path own = programs_.empty() ? ChildProcess::OwnFolder() : programs_;
    // The root as the suite's set-up program makes it from the build: the system and install folders,
    // the components, the reader driver, the trust anchor and the service installed with "/Service".
    ChildProcess setup((own / "kavira-setup").string(), {"--root", root_.string()});
    if (const DWORD code = setup.Wait(kSetupWaitMs); code != 0) {
        error_ = code == STILL_ACTIVE
                     ? "kavira-setup did not end within " + std::to_string(kSetupWaitMs / 1000) + " s"
                     : "kavira-setup failed (exit code " + std::to_string(code) + ")";
        return false;
    }
    installed_ = true;
    return true;
}

bool InstalledCardService::Start(const std::vector<std::pair<const char*, DWORD>>& settings) {
    std::error_code error;
    if (!Install()) return false;
    DWORD protocol = 3;
    CRegistry machine(HKEY_LOCAL_MACHINE);
    machine.WriteDword(kProductKey, "Protocol", &protocol);
    machine.WriteString(kProductKey, "ProtocolDir", "C:\\logs");
    fs::create_directories(root_ / "c" / "logs", error);
    for (auto [name, value] : settings) machine.WriteDword(kProductKey, name, &value);
    if (!Control(0)) {
        error_ = "the service did not start";
        return false;
    }
    started_ = true;
    return true;
}

DWORD CardServiceState() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, "cardsvc", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    const bool ok = service != nullptr && QueryServiceStatus(service, &status);
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    return ok ? status.dwCurrentState : 0;
}

BOOL ControlCardService(DWORD control) {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, "cardsvc", SERVICE_ALL_ACCESS) : nullptr;
    BOOL ok = FALSE;
    SERVICE_STATUS status{};
    if (service != nullptr)
        ok = control == 0 ? StartServiceA(service, 0, nullptr) : ControlService(service, control, &status);
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    return ok;
}

bool InstalledCardService::Stop() {
    Control(SERVICE_CONTROL_STOP);
    for (int i = 0; i < 1200; ++i) {
        const DWORD state = State();
        if (state == SERVICE_STOPPED || state == 0) {
            started_ = false;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

int InstalledCardService::Pid() const {
    return static_cast<int>(ProcessOfProgram(root_ / "c" / "Windows" / "System32" / "cardsvc"));
}

std::string InstalledCardService::Log(const std::string& channel, std::size_t tail) const {
    std::ifstream log(root_ / "c" / "logs" / (channel + ".log"));
    std::string text(std::istreambuf_iterator<char>(log), {});
    return text.size() > tail ? text.substr(text.size() - tail) : text;
}

}  // namespace testing_support
