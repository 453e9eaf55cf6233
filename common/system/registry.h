// The suite's registry access class: DWORD and string values, value and key-tree deletion, key
// sizes and a recursive walk with two callbacks for subclasses, all relative to one root key
// (HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER). Each call opens and closes its own key; failures come
// back as 0 (writes and deletions also set the thread's last error), never as exceptions.
#pragma once

#include <string>

#include "common/system/registry_value.h"
#include "platform/base/win_types.h"
#include "platform/registry/registry.h"

class CRegistry {
public:
    explicit CRegistry(HKEY rootKey) : m_hRootKey(rootKey) {}
    virtual ~CRegistry() = default;

    // Called by Enumerate for each value (flag 1) and each subkey (flag 2); nonzero continues the
    // walk, 0 stops it. The base versions stop, so a subclass overrides what it enables.
    virtual BOOL OnValue(const char* keyPath, const char* valueName, const CRegistryValue& value, int depth);
    virtual BOOL OnSubKey(const char* subKeyName, int depth);

    // Fills the value's data, size and type; 0 when the key or value is missing or cannot be read
    // (the value's data is then released). A null subkey is the root key itself.
    BOOL ReadValue(const char* subKey, const char* name, CRegistryValue& value);
    // 1 only for an existing value of a DWORD type / of a string type; `value` is left as it was
    // otherwise, so callers pre-set their defaults.
    BOOL ReadDword(const char* subKey, const char* name, DWORD& value);
    BOOL ReadString(const char* subKey, const char* name, std::string& value);

    // Creates the subkey (and the keys above it) when missing and sets the value.
    BOOL WriteValue(const char* subKey, const char* name, const CRegistryValue& value);
    BOOL WriteDword(const char* subKey, const char* name, const DWORD* value);
    BOOL WriteString(const char* subKey, const char* name, const char* text);

    // With a name, deletes that value; without, deletes the subkey with every key below it. The
    // root key itself is never deleted this way (ERROR_INVALID_PARAMETER).
    BOOL DeleteEntry(const char* subKey, const char* name = nullptr);

    // The subkey's number of subkeys and values (0 when it cannot be opened); 1 when it has at
    // least one of either.
    BOOL GetKeyInfo(const char* subKey, DWORD* subKeyCount = nullptr, DWORD* valueCount = nullptr);

    // Walks the subkey's tree (the root key's with no subkey). Flags: 1 calls OnValue for every
    // value, 2 calls OnSubKey for every subkey; subkeys are walked in either case. 1 when the walk
    // completed, 0 when a callback stopped it or a key could not be read.
    BOOL Enumerate(const char* subKey, DWORD flags);

    // While on, every access uses the 64-bit registry view. Returns the previous setting.
    static BOOL SetWow64Flag(BOOL on);

    HKEY GetRootKey() const { return m_hRootKey; }

private:
    BOOL Walk(HKEY key, const std::string& path, int depth, DWORD flags, bool atRoot);

    HKEY m_hRootKey;
};
