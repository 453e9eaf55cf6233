// A root with the stand-in bus enumerator as a root-enumerated device and the virtual reader driver
// for its children: the registry entries the installer would write. Shared by the bus's tests, the
// multi-process tests and the demo.
#pragma once

#include <string>

namespace testing_support {

// The bus enumerator's device instance.
inline constexpr const char* kVirtualBusInstance = "ROOT\\KVBUSENUM\\0000";

// Registers kvbusenum (service and root device) and vrnx_dev (service, named by the virtual
// readers' hardware identifier). The host makes the bus device when it starts, or when asked to
// enumerate the root again.
void RegisterVirtualBus();

}  // namespace testing_support
