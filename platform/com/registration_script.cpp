/*
 * Writes and removes sets of keys and text values under HKEY_CLASSES_ROOT, and builds the sets
 * that describe a class, an application id and a type library. Applying a script records each key
 * it creates and each value it replaces in an Undo local to that call; the first failure plays the
 * record backwards and returns the error as an HRESULT. Removal keeps no such record and deletes
 * whole trees. The builders only assemble data and touch no registry.
 */
#include "platform/com/registration_script.h"

#include <algorithm>
#include <optional>

#include "platform/base/error.h"
#include "platform/registry/registry.h"

namespace platform::com {
namespace {

// What a write replaced, to be put back when a later write fails.
struct Undo {
    // Parents come before their children here, so walking it backwards deletes the deepest key
    // first.
    std::vector<std::string> createdKeys;  // in the order made
    struct OldValue {
        std::string key;
        std::string name;
        std::optional<std::pair<DWORD, std::vector<BYTE>>> data;  // none: the value did not exist
    };
    std::vector<OldValue> values;
};

// Works as far as it can: a key that no longer opens is skipped and the results of the other calls
// are ignored, so the caller still reports the error that started the rollback. Values go back
// newest first, so if a script wrote the same value twice, the oldest data is restored last and
// wins. Created keys go after the values.
void Rollback(const Undo& undo) {
    for (auto it = undo.values.rbegin(); it != undo.values.rend(); ++it) {
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, it->key.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) continue;
        if (it->data)
            RegSetValueExA(key, it->name.c_str(), 0, it->data->first, it->data->second.data(),
                           static_cast<DWORD>(it->data->second.size()));
        else
            RegDeleteValueA(key, it->name.c_str());
        RegCloseKey(key);
    }
    for (auto it = undo.createdKeys.rbegin(); it != undo.createdKeys.rend(); ++it)
        RegDeleteTreeA(HKEY_CLASSES_ROOT, it->c_str());
}

// Creates `path` key by key, noting each key made.
LSTATUS CreatePath(const std::string& path, Undo& undo, HKEY& out) {
    std::string sofar;
    std::size_t start = 0;
    out = nullptr;
    while (start <= path.size()) {
        // With no further backslash, find gives npos and min turns it into the path's length,
        // marking the last part. For "A\B" the rounds have end 1 and 3, and sofar is "A", then
        // "A\B".
        const std::size_t end = std::min(path.find('\\', start), path.size());
        sofar += (sofar.empty() ? "" : "\\") + path.substr(start, end - start);
        HKEY key = nullptr;
        DWORD disposition = 0;
        const LSTATUS status = RegCreateKeyExA(HKEY_CLASSES_ROOT, sofar.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                               KEY_READ | KEY_WRITE, nullptr, &key, &disposition);
        if (status != ERROR_SUCCESS) return status;
        // A key that already existed is not noted, so a rollback never deletes it. Noting each
        // level at once also covers a path that fails halfway.
        if (disposition == REG_CREATED_NEW_KEY) undo.createdKeys.push_back(sofar);
        if (end == path.size()) {
            // Only the last key stays open; the caller must close it. On failure `out` stays null.
            out = key;
            return ERROR_SUCCESS;
        }
        RegCloseKey(key);
        start = end + 1;
    }
    return ERROR_INVALID_PARAMETER;
}

// For example, status 5 (access denied) becomes 0x80070005, which is E_ACCESSDENIED; 0 becomes
// S_OK.
HRESULT FromStatus(LSTATUS status) { return HRESULT_FROM_WIN32(static_cast<DWORD>(status)); }

}  // namespace

HRESULT ApplyRegistrationScript(const RegistrationScript& script) {
    Undo undo;
    for (const ScriptKey& entry : script.keys) {
        HKEY key = nullptr;
        LSTATUS status = CreatePath(entry.path, undo, key);
        for (std::size_t i = 0; status == ERROR_SUCCESS && i < entry.values.size(); ++i) {
            const ScriptValue& value = entry.values[i];
            Undo::OldValue old{entry.path, value.name, std::nullopt};
            DWORD type = 0;
            std::vector<BYTE> data;
            // The old data has to be read before the write below replaces it.
            if (QueryRegistryValue(key, value.name.c_str(), type, data) == ERROR_SUCCESS)
                old.data = std::make_pair(type, std::move(data));
            // The size of a REG_SZ value counts its terminating NUL, hence the + 1.
            status = RegSetValueExA(key, value.name.c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(value.text.c_str()),
                                    static_cast<DWORD>(value.text.size() + 1));
            // Recorded only after a successful write, since a failed one left nothing to put back.
            if (status == ERROR_SUCCESS) undo.values.push_back(std::move(old));
        }
        // Closed before any rollback, which reopens the keys it needs by path; null means
        // CreatePath failed.
        if (key != nullptr) RegCloseKey(key);
        if (status != ERROR_SUCCESS) {
            Rollback(undo);
            return FromStatus(status);
        }
    }
    return S_OK;
}

HRESULT RemoveRegistrationScript(const RegistrationScript& script) {
    // Whether this user may change the classes at all, before the first key goes.
    HKEY classes = nullptr;
    const LSTATUS may = RegOpenKeyExA(HKEY_CLASSES_ROOT, "", 0, KEY_WRITE, &classes);
    if (may != ERROR_SUCCESS) return FromStatus(may);
    RegCloseKey(classes);
    for (const ScriptKey& entry : script.keys) {
        // A key that is already gone counts as removed. This is needed even within one script:
        // deleting the ProgID's tree takes its CLSID subkey along, and the later entry for that
        // subkey then finds nothing. It also lets removal be repeated.
        const LSTATUS status = RegDeleteTreeA(HKEY_CLASSES_ROOT, entry.path.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return FromStatus(status);
    }
    return S_OK;
}

// Links the class id and both ProgIDs in each direction, with CurVer leading from the independent
// ProgID to the versioned one. Programmable carries no values, so applying it just creates the
// key.
RegistrationScript ClassScript(const ClassRegistration& r) {
    const std::string clsid = GuidText(r.clsid);
    const std::string classKey = "CLSID\\" + clsid;
    RegistrationScript script;
    script.keys = {
        {r.progId, {{"", r.className}}},
        {r.progId + "\\CLSID", {{"", clsid}}},
        {r.independentProgId, {{"", r.className}}},
        {r.independentProgId + "\\CLSID", {{"", clsid}}},
        {r.independentProgId + "\\CurVer", {{"", r.progId}}},
        {classKey, {{"", r.className}, {"AppID", GuidText(r.appId)}, {"TypeLib", GuidText(r.libId)}}},
        {classKey + "\\ProgID", {{"", r.progId}}},
        {classKey + "\\VersionIndependentProgID", {{"", r.independentProgId}}},
        {classKey + "\\Programmable", {}},
        {classKey + "\\LocalServer32", {{"", r.modulePath}}},
    };
    return script;
}

// The second key, named after the program file, leads back to the application id.
RegistrationScript AppIdScript(const GUID& appId, const std::string& name, const std::string& programFile) {
    RegistrationScript script;
    script.keys = {
        {"AppID\\" + GuidText(appId), {{"", name}}},
        {"AppID\\" + programFile, {{"AppID", GuidText(appId)}}},
    };
    return script;
}

RegistrationScript TypeLibScript(const GUID& libId, const std::string& version, const std::string& helpString) {
    RegistrationScript script;
    // The path ends at the version, so removing this script leaves the library's other versions
    // registered.
    script.keys = {{"TypeLib\\" + GuidText(libId) + "\\" + version, {{"", helpString}}}};
    return script;
}

}  // namespace platform::com
