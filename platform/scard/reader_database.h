// The smart-card reader database in the root's registry: readers introduced under names of their
// own (HKLM "SOFTWARE\Microsoft\Cryptography\Calais\Readers\<name>" with the values "Device" and
// "Groups"), and the groups readers belong to. Readers that drivers publish are not stored here
// unless their groups were changed. Only the names; whether a device is there is the resource
// manager's business.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/base/win_types.h"

namespace scard {

inline constexpr const char* kCalaisReadersKey = "SOFTWARE\\Microsoft\\Cryptography\\Calais\\Readers";
inline constexpr const char* kDefaultGroup = "SCard$DefaultReaders";
inline constexpr const char* kAllReadersGroup = "SCard$AllReaders";

struct ReaderEntry {
    std::string name;    // as stored
    std::string device;  // the published reader (or interface path) the name stands for
    std::vector<std::string> groups;
};

// Whether a reader or group name can be stored: not empty, at most 255 characters, no backslash
// (a key name) and no control character.
bool ValidDatabaseName(const std::string& name);

class ReaderDatabase {
public:
    // Every stored entry, in the registry's order.
    std::vector<ReaderEntry> Entries() const;
    std::optional<ReaderEntry> Find(const std::string& name) const;
    // Writes (creates or replaces) the entry. A Win32 error.
    LONG Store(const ReaderEntry& entry) const;
    LONG Remove(const std::string& name) const;
};

// Case-insensitive comparison of reader and group names.
bool SameName(const std::string& a, const std::string& b);

}  // namespace scard
