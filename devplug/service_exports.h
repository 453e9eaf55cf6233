// The installer's service functions: start and stop a service of the local machine (the service
// manager's console texts only) and add or remove one entry of a service's dependency list, with
// the list logged before and after. Not the service manager itself (common/system).
#pragma once

#include "devplug/debug_output_util.h"

namespace devplug {

int PnpStartService(const char* serviceName);
int PnpStopService(const char* serviceName);
// `add` nonzero adds the dependency, 0 removes it; lines but no log header.
int ChangeDependService(const char* serviceName, const char* dependency, int add, DevplugLogCallback callback);

}  // namespace devplug
