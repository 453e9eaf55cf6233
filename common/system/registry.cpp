/*
 * Reads, writes, deletes and walks registry entries below the root key of a CRegistry object. Most
 * operations open their key afresh and let a scoped holder close it, so no key stays open between
 * calls. The writing and deleting methods report failure as FALSE with the last error set through
 * Fail. Enumerate opens the starting key and leaves the rest to Walk, which calls itself for the
 * subkeys and reports what it finds to the virtual callbacks. One flag for the whole process
 * selects the registry view for the access masks.
 */
#include "common/system/registry.h"

#include <algorithm>
#include <atomic>
#include <vector>

#include "platform/base/error.h"
#include "platform/registry/scoped_key.h"

namespace {

// Shared by all CRegistry objects and threads. It is atomic, but relaxed: it orders no other data.
std::atomic<BOOL> g_wow64Flag{FALSE};

REGSAM View() { return g_wow64Flag.load(std::memory_order_relaxed) ? KEY_WOW64_64KEY : 0; }
REGSAM ReadAccess() { return KEY_READ | View(); }
REGSAM WriteAccess() { return KEY_WRITE | View(); }
REGSAM DeleteAccess() { return KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE | View(); }

using platform::ScopedKey;

BOOL Fail(LONG error) {
    SetLastError(static_cast<DWORD>(error));
    return FALSE;
}

// Deletes `name` below `parent` after its subkeys, first subkey first.
LONG DeleteKeyTree(HKEY parent, const char* name) {
    ScopedKey key;
    LONG rc = RegOpenKeyExA(parent, name, 0, DeleteAccess(), key.Out());
    if (rc != ERROR_SUCCESS) return rc;
    char child[256];
    while (true) {
        // The call overwrites the length with that of the name found, so it has to be set again on
        // each pass.
        DWORD length = sizeof child;
        // The index stays 0: once the first subkey is deleted, the next one takes its place.
        rc = RegEnumKeyExA(key.Get(), 0, child, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) return rc;
        rc = DeleteKeyTree(key.Get(), child);
        // Has to leave the loop: a subkey that could not be deleted would be found at index 0
        // again, without end.
        if (rc != ERROR_SUCCESS) return rc;
    }
    // RegDeleteKeyA refuses a key that still has subkeys, so this comes last. After an error
    // further up, the subkeys already deleted stay deleted.
    return RegDeleteKeyA(parent, name);
}

// Value names hold up to 16383 characters.
constexpr size_t kMaxValueNameChars = 16383;

// Null, an empty text and a text of backslashes alone all count as the root key.
bool NamesRootKey(const char* subKey) {
    if (subKey == nullptr) return true;
    for (const char* c = subKey; *c; ++c)
        if (*c != '\\') return false;
    return true;
}

}  // namespace

// FALSE ends the walk, so a subclass that asks for values has to override this and return TRUE to
// go on.
BOOL CRegistry::OnValue(const char*, const char*, const CRegistryValue&, int) { return FALSE; }

BOOL CRegistry::OnSubKey(const char*, int) { return FALSE; }

BOOL CRegistry::ReadValue(const char* subKey, const char* name, CRegistryValue& value) {
    ScopedKey key;
    if (RegOpenKeyExA(m_hRootKey, subKey, 0, ReadAccess(), key.Out()) != ERROR_SUCCESS) {
        // Both failure paths free the value, so a caller never keeps data of an earlier read.
        value.Free();
        return FALSE;
    }
    // One step: a value that others rewrite meanwhile is read as it was, never found missing.
    DWORD type = 0;
    std::vector<BYTE> data;
    if (platform::QueryRegistryValue(key.Get(), name, type, data) != ERROR_SUCCESS) {
        value.Free();
        return FALSE;
    }
    std::copy(data.begin(), data.end(), value.Alloc(static_cast<DWORD>(data.size())));
    value.SetType(type);
    return TRUE;
}

BOOL CRegistry::ReadDword(const char* subKey, const char* name, DWORD& value) {
    CRegistryValue read;
    return ReadValue(subKey, name, read) && read.GetDword(value);
}

BOOL CRegistry::ReadString(const char* subKey, const char* name, std::string& value) {
    CRegistryValue read;
    return ReadValue(subKey, name, read) && read.GetString(value);
}

BOOL CRegistry::WriteValue(const char* subKey, const char* name, const CRegistryValue& value) {
    ScopedKey key;
    DWORD disposition = 0;
    // Creates the key when it is missing. If the value then cannot be set, the new key stays.
    LONG rc = RegCreateKeyExA(m_hRootKey, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, WriteAccess(), nullptr,
                              key.Out(), &disposition);
    if (rc != ERROR_SUCCESS) return Fail(rc);
    rc = RegSetValueExA(key.Get(), name, 0, value.GetType(), value.GetData(), value.GetSize());
    return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL CRegistry::WriteDword(const char* subKey, const char* name, const DWORD* value) {
    if (value == nullptr) return Fail(ERROR_INVALID_PARAMETER);
    return WriteValue(subKey, name, CRegistryValue(*value));
}

BOOL CRegistry::WriteString(const char* subKey, const char* name, const char* text) {
    return WriteValue(subKey, name, CRegistryValue(text));
}

BOOL CRegistry::DeleteEntry(const char* subKey, const char* name) {
    // A name, even an empty one for the default value, deletes just that value. Only a null name
    // goes on to delete the key with everything below it.
    if (name != nullptr) {
        ScopedKey key;
        LONG rc = RegOpenKeyExA(m_hRootKey, subKey, 0, DeleteAccess(), key.Out());
        if (rc == ERROR_SUCCESS) rc = RegDeleteValueA(key.Get(), name);
        return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
    }
    // An empty subkey would name the root key: deleting the whole tree of a root is never meant.
    if (NamesRootKey(subKey)) return Fail(ERROR_INVALID_PARAMETER);
    LONG rc = DeleteKeyTree(m_hRootKey, subKey);
    return rc == ERROR_SUCCESS ? TRUE : Fail(rc);
}

BOOL CRegistry::GetKeyInfo(const char* subKey, DWORD* subKeyCount, DWORD* valueCount) {
    DWORD subKeys = 0, values = 0;
    ScopedKey key;
    if (RegOpenKeyExA(m_hRootKey, subKey, 0, ReadAccess(), key.Out()) == ERROR_SUCCESS &&
        RegQueryInfoKeyA(key.Get(), nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, &values, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
        subKeys = values = 0;
    }
    if (subKeyCount) *subKeyCount = subKeys;
    if (valueCount) *valueCount = values;
    // FALSE means no subkeys and no values; a missing key and an empty one look the same to the
    // caller.
    return subKeys > 0 || values > 0;
}

// Bit 1 of the flags reports values, bit 2 subkeys; the walk goes down into the subkeys with
// either or neither. FALSE means that the starting key could not be opened or measured, or that
// the walk was ended early.
BOOL CRegistry::Enumerate(const char* subKey, DWORD flags) {
    ScopedKey key;
    if (RegOpenKeyExA(m_hRootKey, subKey, 0, ReadAccess(), key.Out()) != ERROR_SUCCESS) return FALSE;
    return Walk(key.Get(), subKey ? subKey : "", 0, flags, subKey == nullptr);
}

BOOL CRegistry::Walk(HKEY key, const std::string& path, int depth, DWORD flags, bool atRoot) {
    DWORD maxValueName = 0, maxValue = 0;
    if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxValueName,
                         &maxValue, nullptr, nullptr) != ERROR_SUCCESS)
        return FALSE;

    if (flags & 1) {
        std::vector<BYTE> data(static_cast<size_t>(maxValue) + 100);
        // The measured name length leaves out the terminator, hence the extra character.
        std::vector<char> name(static_cast<size_t>(maxValueName) + 1);
        for (DWORD index = 0;;) {
            // Both sizes are overwritten by the call and must be set to the full room before each
            // try.
            DWORD nameLength = static_cast<DWORD>(name.size());
            DWORD size = static_cast<DWORD>(data.size());
            DWORD type = 0;
            LONG rc = RegEnumValueA(key, index, name.data(), &nameLength, nullptr, &type, data.data(), &size);
            if (rc == ERROR_MORE_DATA) {
                // The value outgrew the buffers since the key was measured: the same value again,
                // with room for the longest name and at least twice the data.
                name.resize(kMaxValueNameChars + 1);
                // Doubling makes sure the buffer grows: with 100 bytes and 150 reported it becomes
                // 200.
                data.resize(std::max<size_t>(size, 2 * data.size()));
                continue;
            }
            // Any other failure (the end, or a key deleted meanwhile) ends the values.
            if (rc != ERROR_SUCCESS) break;
            // Moves on only after a successful read, so the retry above asks for the same index.
            ++index;
            CRegistryValue value;
            std::copy(data.begin(), data.begin() + size, value.Alloc(size));
            value.SetType(type);
            if (!OnValue(path.c_str(), name.data(), value, depth)) return FALSE;
        }
    }

    char subKeyName[256];
    for (DWORD index = 0;; ++index) {
        DWORD length = sizeof subKeyName;
        LONG rc = RegEnumKeyExA(key, index, subKeyName, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) break;
        // Comes before the subkey is opened, so one that cannot be opened is still reported.
        if ((flags & 2) && !OnSubKey(subKeyName, depth)) return FALSE;
        ScopedKey subKey;
        // A subkey that cannot be opened is passed over with everything below it; its siblings
        // still follow.
        if (RegOpenKeyExA(key, subKeyName, 0, ReadAccess(), subKey.Out()) != ERROR_SUCCESS) continue;
        // Without the case for the root, paths would begin with a backslash: "Software" comes
        // first, then "Software\VARNOX" one level down.
        const std::string subPath = atRoot ? std::string(subKeyName) : path + "\\" + subKeyName;
        // Passes an early end up through all levels, so one FALSE from a callback stops the whole
        // walk.
        if (!Walk(subKey.Get(), subPath, depth + 1, flags, false)) return FALSE;
    }
    return TRUE;
}

// Returns the previous setting in the same atomic step, so a caller can put it back. Keys already
// open keep the view they were opened with.
BOOL CRegistry::SetWow64Flag(BOOL on) { return g_wow64Flag.exchange(on, std::memory_order_relaxed); }
