// The Win32 registry functions: handles, access rights and the callers' buffers, over the
// calling thread's connection to the store.
#include "platform/registry/registry.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/user_identity.h"
#include "platform/registry/key_handle_table.h"
#include "platform/registry/name_fold.h"
#include "platform/registry/store_connection.h"
#include "platform/registry/thread_store.h"

using platform::registry::KeyHandleTable;
using platform::registry::KeyInfo;
using platform::registry::KeyRef;
using platform::registry::OpenKey;
using platform::registry::StoreConnection;
using platform::registry::ValueData;

namespace {

// SplitSubKey holds each single name of a path to this limit, not the path as a whole. The value
// name limit is checked by RegSetValueExA; the calls that look a value up pass the name on
// unmeasured.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxValueNameLength = 16383;

// Access bits that registry.h does not define. The four generic ones and kMaximumAllowed are
// requests, not rights: RequestedRights turns them into KEY_* rights and clears them, so they
// never reach a handle's granted rights.
constexpr REGSAM kDelete = 0x00010000;
constexpr REGSAM kWriteDac = 0x00040000;
constexpr REGSAM kWriteOwner = 0x00080000;
constexpr REGSAM kMaximumAllowed = 0x02000000;
constexpr REGSAM kGenericAll = 0x10000000;
constexpr REGSAM kGenericExecute = 0x20000000;
constexpr REGSAM kGenericWrite = 0x40000000;
constexpr REGSAM kGenericRead = 0x80000000;
// READ_CONTROL (0x20000) is left out on purpose of this mask, since KEY_READ holds it too:
// KEY_READ & kWriteRights is 0, while KEY_WRITE & kWriteRights is 0x6. With it in, a plain read
// would count as a write.
constexpr REGSAM kWriteRights =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK | kDelete | kWriteDac | kWriteOwner;

// The key a call works on, with the rights the caller has on it.
struct Target {
    // When this is set it owns the connection, so the Target must live until the last use of
    // `store`, which is a bare pointer.
    std::unique_ptr<StoreConnection> lateStore;  // a call late at exit: its own connection
    StoreConnection* store = nullptr;
    std::shared_ptr<const std::string> file;
    // The reference points into `open` or `ownKey` and is good only as long as this Target is.
    const KeyRef& key() const { return open ? open->key : ownKey; }
    REGSAM granted = 0;
    bool machine = false;
    bool predefined = false;
    std::shared_ptr<const OpenKey> open;  // an opened handle's key
    KeyRef ownKey;                        // a predefined key
};

// Asked again at each call and not kept, so a change of the user or of the user's privilege counts
// from the next check on.
bool MachineWritable() { return platform::IsPrivilegedUser(platform::CurrentUserId()); }

// Whether the caller may write to `key`, a key of the machine or not.
bool MayWrite(const KeyRef& key, bool machine) { return !key.readOnly && (!machine || MachineWritable()); }

// All bits of `rights` must be granted, not just one. For an opened handle that settles it,
// because GrantHandle asked MayWrite when the handle was made. A predefined key is granted
// KEY_ALL_ACCESS without such a check, so it is made up for here.
bool Allowed(const Target& target, REGSAM rights) {
    if ((target.granted & rights) != rights) return false;
    // The predefined keys carry every right; whether writing is allowed is asked when it is tried.
    if (target.predefined && (rights & kWriteRights) != 0) return MayWrite(target.key(), target.machine);
    return true;
}

// These values are constants that the handle table never gave out, so the callers test for them
// before they go to the table.
bool IsPredefined(HKEY handle) {
    return handle == HKEY_CLASSES_ROOT || handle == HKEY_CURRENT_USER || handle == HKEY_LOCAL_MACHINE;
}

// Connects to the current root's store first, then finds the hive in it. For user 1001,
// HKEY_CURRENT_USER is the hive "HKEY_USERS\1001"; `machine` stays false for it, so that only a
// read-only mark can forbid writing there.
LONG ResolvePredefined(HKEY handle, Target& target) {
    target.file = platform::registry::CurrentStoreFile();
    LONG rc = platform::registry::ThreadConnection(*target.file, target.store, target.lateStore);
    if (rc != ERROR_SUCCESS) return rc;
    target.predefined = true;
    target.granted = KEY_ALL_ACCESS;
    if (handle == HKEY_LOCAL_MACHINE) {
        static const std::string machine = "HKEY_LOCAL_MACHINE";
        target.machine = true;
        return target.store->Hive(machine, target.ownKey);
    }
    if (handle == HKEY_CURRENT_USER)
        return target.store->Hive("HKEY_USERS\\" + std::to_string(platform::CurrentUserId()),
                                  target.ownKey);
    // The classes are part of the machine's tree, so writes through this root need the same
    // privilege as under HKEY_LOCAL_MACHINE.
    target.machine = true;
    return target.store->ClassesRoot(target.ownKey);
}

// `reading`: the call only reads. A user who may only read the store finds a hive (or the whole
// store) that nobody made yet through the host, which makes it; with no host running, there is
// nothing to read there: the key is not found, as for any missing key.
LONG Resolve(HKEY handle, Target& target, bool reading = false) {
    // Only the predefined keys get the changed error; for an opened handle the connection's result
    // goes back as it is.
    if (IsPredefined(handle)) {
        LONG rc = ResolvePredefined(handle, target);
        return reading && rc == ERROR_SERVICE_NOT_ACTIVE ? ERROR_FILE_NOT_FOUND : rc;
    }
    // The shared pointer keeps the opened key's record alive for the whole call, even if another
    // thread closes the handle meanwhile.
    target.open = KeyHandleTable::Instance().Get(handle);
    if (!target.open) return ERROR_INVALID_HANDLE;
    // The file comes from the handle, not from the current root, so a handle goes on working on
    // the store it was opened in after the root changes.
    target.file = target.open->file;
    target.granted = target.open->granted;
    target.machine = target.open->machine;
    return platform::registry::ThreadConnection(*target.file, target.store, target.lateStore);
}

// Resolves the handle and checks that the caller has `rights` on its key.
LONG ResolveFor(HKEY handle, REGSAM rights, Target& target) {
    // Whether the call only reads follows from the rights it needs: KEY_QUERY_VALUE has no bit of
    // kWriteRights and counts as reading, KEY_SET_VALUE does not.
    LONG rc = Resolve(handle, target, (rights & kWriteRights) == 0);
    if (rc != ERROR_SUCCESS) return rc;
    return Allowed(target, rights) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// "a\b\c" -> {"a", "b", "c"}; no names for nullptr or "". One trailing "\" is allowed.
LONG SplitSubKey(const char* subKey, std::vector<std::string_view>& names) {
    // The names are views into `subKey`, so the caller's string must outlive them. After an error
    // the list may hold the names found before the bad one.
    names.clear();
    if (subKey == nullptr) return ERROR_SUCCESS;
    std::string_view rest(subKey);
    // Only one "\" is taken off: "a\" gives {"a"} and "\" alone gives no names, but "a\\" leaves
    // "a\", whose second name is empty and is refused below.
    if (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    if (rest.empty()) return ERROR_SUCCESS;
    while (true) {
        size_t end = rest.find('\\');
        // At the last name `end` is npos and substr takes all that is left. A leading or doubled
        // "\" gives an empty name here.
        std::string_view name = rest.substr(0, end);
        if (name.empty()) return ERROR_BAD_PATHNAME;
        if (name.size() > kMaxKeyNameLength) return ERROR_INVALID_PARAMETER;
        names.push_back(name);
        if (end == std::string_view::npos) return ERROR_SUCCESS;
        rest.remove_prefix(end + 1);
    }
}

// Builds the path under which the store looks a key up. Only the new names are folded; the base's
// path is taken as it stands, so it must already be in folded form.
std::string PathBelow(const KeyRef& base, const std::vector<std::string_view>& names) {
    std::string path = base.path;
    for (std::string_view name : names) {
        path += '\\';
        platform::registry::AppendFolded(path, name);
    }
    return path;
}

// The key `subKey` below the target (the target's own key when there is none).
LONG FindBelow(Target& target, const char* subKey, KeyRef& out) {
    std::vector<std::string_view> names;
    LONG rc = SplitSubKey(subKey, names);
    if (rc != ERROR_SUCCESS) return rc;
    // Without names the target's own key is copied and the store is not asked, so success here
    // does not show that the key still exists.
    if (names.empty()) {
        out = target.key();
        return ERROR_SUCCESS;
    }
    return target.store->FindKey(PathBelow(target.key(), names), out);
}

// Turns what a caller asked for into plain KEY_* rights. On a machine key an unprivileged user's
// kMaximumAllowed becomes KEY_READ, and kGenericRead | kGenericWrite becomes 0x20019 | 0x20006 =
// 0x2001F. The view flags go first, so they are not kept in a handle's rights.
REGSAM RequestedRights(REGSAM sam, const KeyRef& key, bool machine) {
    sam &= ~(KEY_WOW64_64KEY | KEY_WOW64_32KEY);
    if (sam & kGenericRead) sam |= KEY_READ;
    if (sam & kGenericWrite) sam |= KEY_WRITE;
    if (sam & kGenericExecute) sam |= KEY_EXECUTE;
    if (sam & kGenericAll) sam |= KEY_ALL_ACCESS;
    if (sam & kMaximumAllowed) sam |= MayWrite(key, machine) ? KEY_ALL_ACCESS : KEY_READ;
    return sam & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll | kMaximumAllowed);
}

// Hands out a handle to `key` with the rights asked for, when the caller has them.
LONG GrantHandle(const Target& target, KeyRef key, REGSAM sam, PHKEY result) {
    // The rights are expanded before the check: kGenericWrite itself is not in kWriteRights and
    // would pass it unseen.
    REGSAM rights = RequestedRights(sam, key, target.machine);
    if ((rights & kWriteRights) != 0 && !MayWrite(key, target.machine)) return ERROR_ACCESS_DENIED;
    auto open = std::make_shared<OpenKey>();
    open->file = target.file;
    // `key` is moved from here, so the checks above that read it must stay above.
    open->key = std::move(key);
    open->granted = rights;
    open->machine = target.machine;
    HKEY handle = KeyHandleTable::Instance().Add(std::move(open));
    // The callers set *result to nullptr before they come here, and it stays so on both failures.
    if (handle == nullptr) return ERROR_NO_SYSTEM_RESOURCES;
    *result = handle;
    return ERROR_SUCCESS;
}

// A null name and "" both mean the key's unnamed value.
std::string_view ValueName(const char* name) { return name ? std::string_view(name) : std::string_view(); }

// Copies `data` into the caller's buffer by Win32's rules: the size is always told, the data only
// when the buffer is there and large enough.
LONG ReturnData(const std::vector<BYTE>& data, BYTE* buffer, DWORD* size) {
    // With neither buffer nor size the caller only asks whether the value exists, and success is
    // the answer.
    if (size == nullptr) return buffer ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
    const auto needed = static_cast<DWORD>(data.size());
    if (buffer != nullptr) {
        // A buffer that is too small gets no part of the data: for 7 bytes of data and a *size of
        // 3, *size becomes 7 and the buffer is untouched.
        if (*size < needed) {
            *size = needed;
            return ERROR_MORE_DATA;
        }
        // An empty vector's data() may be null, which memcpy must not be given even for 0 bytes.
        if (needed) std::memcpy(buffer, data.data(), needed);
    }
    *size = needed;
    return ERROR_SUCCESS;
}

// Copies a name with its terminating zero; `length` is in characters, without the zero on return.
LONG ReturnName(const std::string& name, char* buffer, DWORD* length) {
    // "Alpha" needs a *length of at least 6 and comes back with 5. When the room is too small,
    // neither the buffer nor *length is written.
    if (name.size() + 1 > *length) return ERROR_MORE_DATA;
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
    *length = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

}  // namespace

LSTATUS RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired,
                      PHKEY phkResult) {
    // The result is cleared before anything can fail, so a caller never finds an old handle in it
    // after an error.
    if (phkResult == nullptr) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    Target target;
    // Resolved as a reading call whatever samDesired asks for, since opening makes no key;
    // GrantHandle judges the rights later, on the key found.
    LONG rc = Resolve(hKey, target, true);
    if (rc != ERROR_SUCCESS) return rc;
    KeyRef key;
    rc = FindBelow(target, lpSubKey, key);
    if (rc != ERROR_SUCCESS) return rc;
    return GrantHandle(target, std::move(key), samDesired, phkResult);
}

// Opens the key or makes it, with the names missing on the way. An existing key needs no right to
// create, which is why that right is handed to the store as a flag and not checked here
// beforehand.
LSTATUS RegCreateKeyExA(HKEY hKey, const char* lpSubKey, DWORD Reserved, char* /*lpClass*/,
                        DWORD /*dwOptions*/, REGSAM samDesired,
                        const SECURITY_ATTRIBUTES* /*lpSecurityAttributes*/, PHKEY phkResult,
                        DWORD* lpdwDisposition) {
    if (phkResult == nullptr || Reserved != 0) return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    Target target;
    LONG rc = Resolve(hKey, target);
    if (rc != ERROR_SUCCESS) return rc;
    std::vector<std::string_view> names;
    rc = SplitSubKey(lpSubKey, names);
    if (rc != ERROR_SUCCESS) return rc;
    // Without a subkey this is the result: the target's own key, reported as an existing one.
    KeyRef key = target.key();
    bool created = false;
    if (!names.empty()) {
        rc = target.store->CreateKey(target.key(), names, Allowed(target, KEY_CREATE_SUB_KEY), key, created);
        if (rc != ERROR_SUCCESS) return rc;
    }
    rc = GrantHandle(target, std::move(key), samDesired, phkResult);
    if (rc == ERROR_SUCCESS && lpdwDisposition)
        *lpdwDisposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    return rc;
}

LSTATUS RegCloseKey(HKEY hKey) {
    // Closing a predefined key does nothing and succeeds, however often it is done.
    if (IsPredefined(hKey)) return ERROR_SUCCESS;
    return KeyHandleTable::Instance().Remove(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
}

LSTATUS RegQueryValueExA(HKEY hKey, const char* lpValueName, DWORD* lpReserved, DWORD* lpType, BYTE* lpData,
                         DWORD* lpcbData) {
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr)) return ERROR_INVALID_PARAMETER;
    Target target;
    LONG rc = ResolveFor(hKey, KEY_QUERY_VALUE, target);
    if (rc != ERROR_SUCCESS) return rc;
    ValueData value;
    // A query for the size alone is usually followed by the query for the data.
    rc = target.store->GetValue(target.key(), ValueName(lpValueName), value, lpData == nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    // The type is told before the data is copied, so a caller whose buffer is too small learns it
    // together with the size.
    if (lpType) *lpType = value.type;
    return ReturnData(value.data, lpData, lpcbData);
}

// One GetValue call fetches type and data together, so there is no gap for another writer to
// change the value in. `type` and `data` are left alone on failure.
LSTATUS platform::QueryRegistryValue(HKEY hKey, const char* lpValueName, DWORD& type,
                                     std::vector<BYTE>& data) {
    Target target;
    LONG rc = ResolveFor(hKey, KEY_QUERY_VALUE, target);
    if (rc != ERROR_SUCCESS) return rc;
    ValueData value;
    rc = target.store->GetValue(target.key(), ValueName(lpValueName), value, false);
    if (rc != ERROR_SUCCESS) return rc;
    type = value.type;
    data = std::move(value.data);
    return ERROR_SUCCESS;
}

LSTATUS RegSetValueExA(HKEY hKey, const char* lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                       DWORD cbData) {
    // The arguments are checked before the handle, so a bad argument is reported even when the
    // handle is bad too.
    if (Reserved != 0) return ERROR_INVALID_PARAMETER;
    if (lpData == nullptr && cbData != 0) return ERROR_NOACCESS;
    std::string_view name = ValueName(lpValueName);
    if (name.size() > kMaxValueNameLength) return ERROR_INVALID_PARAMETER;
    Target target;
    LONG rc = ResolveFor(hKey, KEY_SET_VALUE, target);
    if (rc != ERROR_SUCCESS) return rc;
    return target.store->SetValue(target.key(), name, dwType, lpData, cbData);
}

LSTATUS RegDeleteValueA(HKEY hKey, const char* lpValueName) {
    Target target;
    LONG rc = ResolveFor(hKey, KEY_SET_VALUE, target);
    if (rc != ERROR_SUCCESS) return rc;
    return target.store->DeleteValue(target.key(), ValueName(lpValueName));
}

namespace {

// The work of the three delete calls. The permission is judged on the key found, not on the rights
// the handle was opened with.
LONG DeleteKey(HKEY hKey, const char* lpSubKey, bool withTree) {
    Target target;
    LONG rc = Resolve(hKey, target);
    if (rc != ERROR_SUCCESS) return rc;
    // Only a tree deletion without a subkey keeps the key itself and empties it; "" and nullptr
    // mean the same here.
    const bool keepKey = withTree && (lpSubKey == nullptr || *lpSubKey == '\0');
    KeyRef key;
    rc = FindBelow(target, lpSubKey, key);
    if (rc != ERROR_SUCCESS) return rc;
    if (!MayWrite(key, target.machine)) return ERROR_ACCESS_DENIED;
    return target.store->DeleteKey(key, withTree, keepKey);
}

}  // namespace

LSTATUS RegDeleteKeyA(HKEY hKey, const char* lpSubKey) {
    // Only nullptr is refused; "" passes and names hKey's own key. RegDeleteTreeA takes both.
    if (lpSubKey == nullptr) return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, lpSubKey, false);
}

LSTATUS RegDeleteKeyExA(HKEY hKey, const char* lpSubKey, REGSAM /*samDesired*/, DWORD Reserved) {
    if (lpSubKey == nullptr || Reserved != 0) return ERROR_INVALID_PARAMETER;
    return DeleteKey(hKey, lpSubKey, false);
}

LSTATUS RegDeleteTreeA(HKEY hKey, const char* lpSubKey) { return DeleteKey(hKey, lpSubKey, true); }

LSTATUS RegQueryInfoKeyA(HKEY hKey, char* lpClass, DWORD* lpcchClass, DWORD* lpReserved, DWORD* lpcSubKeys,
                         DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen, DWORD* lpcValues,
                         DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen, DWORD* lpcbSecurityDescriptor,
                         FILETIME* lpftLastWriteTime) {
    if (lpReserved != nullptr || (lpClass != nullptr && lpcchClass == nullptr))
        return ERROR_INVALID_PARAMETER;
    Target target;
    LONG rc = ResolveFor(hKey, KEY_QUERY_VALUE, target);
    if (rc != ERROR_SUCCESS) return rc;
    KeyInfo info;
    rc = target.store->QueryInfo(target.key(), info);
    if (rc != ERROR_SUCCESS) return rc;
    // Keys have no class here.
    if (lpClass != nullptr) {
        // Even an empty class name needs room for its zero. This return comes before the outputs
        // below are written.
        if (*lpcchClass == 0) return ERROR_MORE_DATA;
        lpClass[0] = '\0';
    }
    if (lpcchClass) *lpcchClass = 0;
    if (lpcSubKeys) *lpcSubKeys = info.subKeys;
    if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = info.maxSubKeyLen;
    if (lpcbMaxClassLen) *lpcbMaxClassLen = 0;
    if (lpcValues) *lpcValues = info.values;
    if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = info.maxValueNameLen;
    if (lpcbMaxValueLen) *lpcbMaxValueLen = info.maxValueLen;
    if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = platform::ToFileTime(info.lastWrite);
    return ERROR_SUCCESS;
}

LSTATUS RegEnumValueA(HKEY hKey, DWORD dwIndex, char* lpValueName, DWORD* lpcchValueName, DWORD* lpReserved,
                      DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
    if (lpValueName == nullptr || lpcchValueName == nullptr || lpReserved != nullptr ||
        (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    Target target;
    LONG rc = ResolveFor(hKey, KEY_QUERY_VALUE, target);
    if (rc != ERROR_SUCCESS) return rc;
    std::string name;
    ValueData value;
    rc = target.store->EnumValue(target.key(), dwIndex, name, value);
    if (rc != ERROR_SUCCESS) return rc;
    // The name goes first: when it does not fit, type, data and data size are left untouched. When
    // only the data does not fit, the name and type have been given already.
    rc = ReturnName(name, lpValueName, lpcchValueName);
    if (rc != ERROR_SUCCESS) return rc;
    if (lpType) *lpType = value.type;
    return ReturnData(value.data, lpData, lpcbData);
}

LSTATUS RegEnumKeyExA(HKEY hKey, DWORD dwIndex, char* lpName, DWORD* lpcchName, DWORD* lpReserved,
                      char* lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
    if (lpName == nullptr || lpcchName == nullptr || lpReserved != nullptr ||
        (lpClass != nullptr && lpcchClass == nullptr))
        return ERROR_INVALID_PARAMETER;
    Target target;
    LONG rc = ResolveFor(hKey, KEY_ENUMERATE_SUB_KEYS, target);
    if (rc != ERROR_SUCCESS) return rc;
    std::string name;
    std::uint64_t lastWrite = 0;
    rc = target.store->EnumKey(target.key(), dwIndex, name, lastWrite);
    if (rc != ERROR_SUCCESS) return rc;
    rc = ReturnName(name, lpName, lpcchName);
    if (rc != ERROR_SUCCESS) return rc;
    // A class buffer of length 0 is passed over here, where RegQueryInfoKeyA answers
    // ERROR_MORE_DATA.
    if (lpClass != nullptr && *lpcchClass > 0) lpClass[0] = '\0';
    if (lpcchClass) *lpcchClass = 0;
    if (lpftLastWriteTime) *lpftLastWriteTime = platform::ToFileTime(lastWrite);
    return ERROR_SUCCESS;
}

namespace platform {

// `late` must stay in scope until WriteCount has returned, as `store` may point to the connection
// it owns.
bool RegistryWriteCount(std::uint64_t& count) {
    auto file = platform::registry::CurrentStoreFile();
    StoreConnection* store = nullptr;
    std::unique_ptr<StoreConnection> late;
    if (!file || platform::registry::ThreadConnection(*file, store, late) != ERROR_SUCCESS) return false;
    return store->WriteCount(count);
}

LSTATUS SetRegistryKeyReadOnly(HKEY hKey, const char* lpSubKey, bool readOnly) {
    Target target;
    LONG rc = Resolve(hKey, target);
    if (rc != ERROR_SUCCESS) return rc;
    KeyRef key;
    rc = FindBelow(target, lpSubKey, key);
    if (rc != ERROR_SUCCESS) return rc;
    // MayWrite is not asked on this path: it refuses a read-only key, so the mark could never be
    // taken off again.
    return target.store->SetReadOnly(key, readOnly);
}

}  // namespace platform
