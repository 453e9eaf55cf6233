/*
 * Keeps smart-card reader entries in the registry, one subkey of the readers key per entry, named
 * after the reader. Entries enumerates the subkeys and Find goes straight to one; both have
 * ReadEntry turn a subkey's values back into a ReaderEntry. Nothing is held between calls, and a
 * name from a caller is checked before it becomes part of a key path.
 */
#include "platform/scard/reader_database.h"

#include <algorithm>
#include <cctype>

#include "platform/base/error.h"
#include "platform/base/multi_string.h"
#include "platform/registry/registry.h"

namespace scard {

bool ValidDatabaseName(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, a byte such as 0xE9 would be negative and count as a control
        // character; as unsigned it is 233 and passes.
        auto u = static_cast<unsigned char>(c);
        return c == '\\' || u < 0x20 || u == 0x7F;
    });
}

bool SameName(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters of b as a has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

namespace {

std::optional<ReaderEntry> ReadEntry(HKEY readers, const std::string& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(readers, name.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return std::nullopt;
    ReaderEntry entry;
    entry.name = name;
    DWORD type = 0;
    std::vector<BYTE> data;
    // A value that is missing or of another type leaves its field empty, and the entry still
    // counts.
    if (platform::QueryRegistryValue(key, "Device", type, data) == ERROR_SUCCESS && type == REG_SZ)
        entry.device.assign(data.begin(), std::find(data.begin(), data.end(), 0));
    if (platform::QueryRegistryValue(key, "Groups", type, data) == ERROR_SUCCESS && type == REG_MULTI_SZ) {
        // SplitMultiString gets no length, so the two added NULs end the list inside the buffer,
        // whatever was stored.
        data.push_back(0);
        data.push_back(0);
        entry.groups = platform::SplitMultiString(reinterpret_cast<const char*>(data.data()));
    }
    RegCloseKey(key);
    return entry;
}

}  // namespace

std::vector<ReaderEntry> ReaderDatabase::Entries() const {
    std::vector<ReaderEntry> entries;
    HKEY readers = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCalaisReadersKey, 0, KEY_READ, &readers) != ERROR_SUCCESS) return entries;
    for (DWORD index = 0;; ++index) {
        char name[512];
        // RegEnumKeyExA overwrites length with the name's length, so the full buffer size is set
        // again for each key.
        DWORD length = sizeof name;
        if (RegEnumKeyExA(readers, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        if (auto entry = ReadEntry(readers, name)) entries.push_back(std::move(*entry));
    }
    RegCloseKey(readers);
    return entries;
}

std::optional<ReaderEntry> ReaderDatabase::Find(const std::string& name) const {
    if (!ValidDatabaseName(name)) return std::nullopt;
    HKEY readers = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kCalaisReadersKey, 0, KEY_READ, &readers) != ERROR_SUCCESS)
        return std::nullopt;
    auto entry = ReadEntry(readers, name);
    RegCloseKey(readers);
    return entry;
}

LONG ReaderDatabase::Store(const ReaderEntry& entry) const {
    if (!ValidDatabaseName(entry.name)) return ERROR_INVALID_PARAMETER;
    HKEY key = nullptr;
    std::string path = std::string(kCalaisReadersKey) + "\\" + entry.name;
    // An existing key is opened, so storing a known name replaces its values.
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExA(key, "Device", 0, REG_SZ, reinterpret_cast<const BYTE*>(entry.device.c_str()),
                        static_cast<DWORD>(entry.device.size() + 1));
    if (rc == ERROR_SUCCESS) {
        std::string groups = platform::JoinMultiString(entry.groups);
        rc = RegSetValueExA(key, "Groups", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(groups.data()),
                            static_cast<DWORD>(groups.size()));
    }
    RegCloseKey(key);
    return rc;
}

LONG ReaderDatabase::Remove(const std::string& name) const {
    if (!ValidDatabaseName(name)) return ERROR_INVALID_PARAMETER;
    std::string path = std::string(kCalaisReadersKey) + "\\" + name;
    // Everything below the path goes, so a backslash let through in the name would aim the
    // deletion at another key.
    return RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
}

}  // namespace scard
