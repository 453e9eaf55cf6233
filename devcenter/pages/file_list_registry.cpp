/*
 * Rebuilds the record list from one registry key: Load empties it and starts the enumeration, and
 * OnValue adds the records.
 */
#include "devcenter/pages/file_list_registry.h"

#include "common/data/file_version_info.h"
#include "common/system/registry_value.h"

int CFileListRegistry::Load() {
    m_records.clear();
    Enumerate(kKey, 1);
    return static_cast<int>(m_records.size());
}

BOOL CFileListRegistry::OnValue(const char* /*keyPath*/, const char* valueName, const CRegistryValue& value,
                                int depth) {
    // Values at another depth are passed over; TRUE is returned for skipped values just as for
    // kept ones.
    if (depth != 0) return TRUE;
    std::string path;
    if (valueName == nullptr || *valueName == '\0' || !value.GetString(path) || path.empty()) return TRUE;
    m_records.push_back({valueName, path, FileVersionText(path)});
    return TRUE;
}

std::string FileVersionText(const std::string& path) {
    const std::string text = GetFileVersionText(path);
    return text.empty() ? "-" : text;
}
