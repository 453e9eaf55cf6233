#include "testing/installed_card_service.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/system/registry.h"
#include "platform/client/processes/service_control.h"
#include "testing/child_process.h"

namespace testing_support {
namespace fs = std::filesystem;

namespace {
constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";
}  // namespace

InstalledCardService::~InstalledCardService() {
    if (started_) Stop();
}

bool InstalledCardService::Start(const std::vector<std::pair<const char*, DWORD>>& settings) {
    const fs::path system32 = root_ / "c" / "Windows" / "System32";
    std::error_code error;
    fs::create_directories(system32, error);
    const fs::path own = programs_.empty() ? ChildProcess::OwnFolder() : programs_;
    for (const char* file : {"cardsvc", "librdrlink32.so", "libwinscard.so", "libdevplug.so"}) {
        if (!fs::copy_file(own / file, system32 / file, fs::copy_options::overwrite_existing, error)) {
            error_ = std::string("cannot copy ") + file + ": " + error.message();
            return false;
        }
    }
    // The service's signature (its signer is what the programs it starts must share), where the build
    // signed it.
    if (fs::exists(own / "cardsvc.sig"))
        fs::copy_file(own / "cardsvc.sig", system32 / "cardsvc.sig", fs::copy_options::overwrite_existing, error);
    // The box reader's library, where it was built with the service.
    if (fs::exists(own / "libctbox32.so"))
        fs::copy_file(own / "libctbox32.so", system32 / "libctbox32.so", fs::copy_options::overwrite_existing, error);
    // The PIN-pad platform's library, which the reader library loads by name to open any reader of the two
    // outside platforms (the CCID readers of class 6 too), as the installation puts it beside the service.
    // It is built apart from the programs, in the stand-ins' folder beside them.
    if (const fs::path padcore = own.parent_path() / "standins" / "libpadcore32.so"; fs::exists(padcore))
        fs::copy_file(padcore, system32 / "libpadcore32.so", fs::copy_options::overwrite_existing, error);
    ChildProcess install((system32 / "cardsvc").string(), {"/Service"});
    if (install.Wait(60000) != 0) {
        error_ = "\"/Service\" failed";
        return false;
    }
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

DWORD InstalledCardService::State() {
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager != nullptr ? OpenServiceA(manager, "cardsvc", SERVICE_QUERY_STATUS) : nullptr;
    SERVICE_STATUS status{};
    const bool ok = service != nullptr && QueryServiceStatus(service, &status);
    if (service != nullptr) CloseServiceHandle(service);
    if (manager != nullptr) CloseServiceHandle(manager);
    return ok ? status.dwCurrentState : 0;
}

BOOL InstalledCardService::Control(DWORD control) {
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
