// The software components of a machine as the suite's set-up program registers them: one key per
// component below HKLM "Software\VARNOX" with "Version" (text), "ComponentName" (text), "HttpName"
// (text, the component's section in the update list) and "ServicePack" (DWORD). Tests of the
// component list, the components page and the support addresses write them with this.
#pragma once

#include <string>

#include "common/system/registry_values.h"

namespace testing_support {

struct InstalledComponent {
    std::string key;          // the key's name below "Software\VARNOX"
    std::string version;      // empty: no "Version" value
    std::string name;         // empty: no "ComponentName" value
    std::string httpName;     // empty: no "HttpName" value
    long servicePack = -1;    // below 0: no "ServicePack" value
};

inline bool WriteInstalledComponent(const InstalledComponent& c) {
    using registry_values::Root;
    const std::string key = "Software\\VARNOX\\" + c.key;
    bool ok = true;
    if (!c.version.empty()) ok = registry_values::WriteText(Root::Machine, key, "Version", c.version) && ok;
    if (!c.name.empty()) ok = registry_values::WriteText(Root::Machine, key, "ComponentName", c.name) && ok;
    if (!c.httpName.empty()) ok = registry_values::WriteText(Root::Machine, key, "HttpName", c.httpName) && ok;
    if (c.servicePack >= 0)
        ok = registry_values::WriteDword(Root::Machine, key, "ServicePack", static_cast<DWORD>(c.servicePack)) && ok;
    return ok;
}

// The suite as its set-up program leaves it: the base components, the device manager and the
// signature API. Values chosen so that every rule of the list shows: a service pack, a name that
// falls back to the key, markup in a name.
inline bool WriteSuiteComponents() {
    bool ok = true;
    for (const InstalledComponent& c : {
             InstalledComponent{"Kavira Base Components", "7.4.3", "Kavira Base Components", "BASE", 1},
             InstalledComponent{"Kavira Control Center", "7.4.2", "", "DEVCENTER", 0},
             InstalledComponent{"Quillet", "2.1.0", "Quillet <signature> & API", "QUILLET", -1},
         })
        ok = WriteInstalledComponent(c) && ok;
    return ok;
}

}  // namespace testing_support
