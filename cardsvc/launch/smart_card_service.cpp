// Starting the host's smart-card resource manager and waiting for it: service control through
// CServiceManager (its console output swallowed), the started event through the smart-card library.
#include "cardsvc/launch/smart_card_service.h"

#include "common/cardaccess/pcsc_sub_system.h"
#include "common/system/os_type_info.h"
#include "common/system/service_manager.h"
#include "platform/base/error.h"

namespace {

// Brings the smart-card resource manager up and waits until it reports started, logging each stage
// through the caller's function. EnsureSmartCardService does not consult
// SystemStartsSmartCardService; that choice is left to its caller.
constexpr const char* kService = "scardsvr";

// The service has no console: the manager's progress lines go nowhere, the log tells what happened.
class QuietServiceManager : public CServiceManager {
public:
    BOOL Print(const char*, CPrintValue, CPrintValue, CPrintValue, CPrintValue, CPrintValue) override { return TRUE; }
};

}  // namespace

bool SystemStartsSmartCardService() {
    switch (COsTypeInfo::GetOsType()) {
        case OS_WIN95:
        case OS_WIN98:
        case OS_WINNT4:
        case OS_WIN2000:
        case OS_WINXP:
        case OS_WIN2003:
        case OS_WINVISTA:
        case OS_WIN7:
            return false;
        default:
            return true;
    }
}

void EnsureSmartCardService(const std::function<void(const std::string&)>& log) {
    QuietServiceManager manager;
    SERVICE_STATUS status{};
    // Without a status nothing is started or waited for; the error number goes to the log.
    if (!manager.QueryStatus(nullptr, kService, status)) {
        log("Kann den Dienststatus von <scardsvr> nicht ermitteln (ERR: " + std::to_string(GetLastError()) + ")");
        return;
    }
    log("Dienststatus <scardsvr> ermittelt: " + CServiceManager::GetStateText(status.dwCurrentState));
    switch (status.dwCurrentState) {
        // Anything short of running, the pending states and a paused service included, leads to a
        // start attempt.
        case SERVICE_STOPPED:
        case SERVICE_START_PENDING:
        case SERVICE_STOP_PENDING:
        case SERVICE_CONTINUE_PENDING:
        case SERVICE_PAUSE_PENDING:
        case SERVICE_PAUSED:
            log("Dienst <scardsvr> nicht gestartet, starte nun Dienst");
            // A failed start is only logged; the wait below follows all the same.
            log(manager.Start(nullptr, kService, TRUE) ? "Dienst erfolgreich gestartet"
                                                       : "##Fehler Dienst NICHT gestartet");
            break;
        case SERVICE_RUNNING:
            log("Dienst <scardsvr> schon gestartet...");
            break;
        default:
            break;
    }
    // Only the answer 0 leads to another try, so a service that never reports started costs up to
    // 50 x 200 ms = 10 s and 50 log lines. Any other answer, also 2 (not supported) or an unknown
    // one, is logged once and ends the wait.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int started = CPcScSubSystem::WaitForSmartCardService(200);
        if (started == 0) {
            log("Dienst <scardsvr> meldet <nicht gestarted>");
            continue;
        }
        if (started == 1)
            log("Dienst <scardsvr> meldet <gestarted>");
        else if (started == 2)
            log("Dienst <scardsvr> meldet <nicht unterst\xFCtzt>");
        else
            log("Dienst <scardsvr> meldet <unbekannt>");
        return;
    }
}
