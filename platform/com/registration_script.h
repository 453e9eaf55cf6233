// A server's registration in HKEY_CLASSES_ROOT as data: the keys it owns with their text values,
// applied and removed as one unit (a failure half way takes back what was written). What the
// keys hold for a class, its application id and its type library is built by the helpers below.
// Only privileged users may change HKEY_CLASSES_ROOT (the registry's machine rule).
#pragma once

#include <string>
#include <vector>

#include "platform/com/com_types.h"

namespace platform::com {

struct ScriptValue {
    std::string name;  // "" for the key's default value
    std::string text;  // stored as REG_SZ
};

struct ScriptKey {
    std::string path;  // below HKEY_CLASSES_ROOT; the key and everything below it belong to the script
    std::vector<ScriptValue> values;
};

struct RegistrationScript {
    std::vector<ScriptKey> keys;
};

// S_OK, or the registry's refusal as an HRESULT (E_ACCESSDENIED for an unprivileged user) with
// nothing changed.
HRESULT ApplyRegistrationScript(const RegistrationScript& script);
// Deletes every key of the script with what is below it; keys already gone are no error.
HRESULT RemoveRegistrationScript(const RegistrationScript& script);

struct ClassRegistration {
    CLSID clsid;
    std::string className;        // "CtApiObj Class"
    std::string progId;           // "CPcScComService.CtApiObj.1"
    std::string independentProgId;  // "CPcScComService.CtApiObj"
    std::string modulePath;       // the LocalServer32 program
    GUID appId;
    GUID libId;
};
// The two ProgIDs and CLSID\{clsid} with ProgID, VersionIndependentProgID, Programmable,
// LocalServer32 and the values AppID and TypeLib.
RegistrationScript ClassScript(const ClassRegistration& registration);
// AppID\{appid} with its name as default value, and AppID\<program> with the value AppID.
RegistrationScript AppIdScript(const GUID& appId, const std::string& name, const std::string& programFile);
// TypeLib\{libid}\<version> with the help string as default value (no binary type library).
RegistrationScript TypeLibScript(const GUID& libId, const std::string& version, const std::string& helpString);

}  // namespace platform::com
