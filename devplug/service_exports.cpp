/*
 * Wraps CServiceManager for the installer and turns its results into 1 or 0. Each function makes
 * its own manager, so no state is kept between calls. ChangeDependService also opens a CCallLog on
 * the caller's callback, and the Line and ErrorLine calls after it, its helper's included, report
 * there.
 */
#include "devplug/service_exports.h"

#include <string>
#include <vector>

#include "common/system/service_manager.h"
#include "devplug/call_log.h"

namespace devplug {
namespace {

// One line " ->  <name>" per entry of the service's dependency list.
void LogServiceDependencies(CServiceManager& manager, const char* serviceName) {
    // The call's result is ignored: if nothing is read, no entry lines appear and the caller goes
    // on.
    std::vector<std::string> list;
    manager.GetDependencies(nullptr, serviceName, list);
    for (const std::string& name : list) Line(" ->  <" + name + ">");
}

}  // namespace

int PnpStartService(const char* serviceName) {
    if (serviceName == nullptr) return 0;
    CServiceManager manager;
    return manager.Start(nullptr, serviceName, FALSE) ? 1 : 0;
}

int PnpStopService(const char* serviceName) {
    if (serviceName == nullptr) return 0;
    CServiceManager manager;
    return manager.Stop(nullptr, serviceName, FALSE) ? 1 : 0;
}

int ChangeDependService(const char* serviceName, const char* dependency, int add, DevplugLogCallback callback) {
    // Has to exist before the first Line, which is given no callback itself.
    CCallLog call(callback);
    // Null names are logged as empty text; the pointers themselves are tested below, and a null
    // one leaves the result at 0.
    const std::string service = serviceName != nullptr ? serviceName : "";
    const std::string name = dependency != nullptr ? dependency : "";
    Line(add ? "Add Depend Service" : "Removing Depend Service");
    Line((add ? " - ServiceName:    " : " - ServiceName:      ") + service);
    Line((add ? " - Adding Service: " : " - Removing Service: ") + name);
    Line("");
    CServiceManager manager;
    Line("Before command:");
    Line("-------------");
    int result = 0;
    if (serviceName != nullptr && dependency != nullptr) {
        LogServiceDependencies(manager, serviceName);
        result = (add ? manager.AddDependency(nullptr, serviceName, dependency)
                      : manager.RemoveDependency(nullptr, serviceName, dependency))
                     ? 1
                     : 0;
    }
    Line("");
    Line("After command:");
    Line("-------------");
    // Read again from the service manager even after a failure, so the log shows the list as
    // stored, not as requested.
    if (serviceName != nullptr) LogServiceDependencies(manager, serviceName);
    Line("");
    if (result != 0)
        Line("OK, action suceeded");
    else
        ErrorLine("## ERROR action failed");
    return result;
}

}  // namespace devplug
