// The extra files whose versions the support and version-check addresses carry: the string values of
// HKLM "Software\VARNOX\Kavira Control Center\AdditionalFiles", each naming a file by its full path
// (the value's name is free), with the file's version text.
#pragma once

#include <string>
#include <vector>

#include "common/system/registry.h"

struct CFileListRecord {
    std::string m_strName;     // the value's name
    std::string m_strPath;     // the value's text
    std::string m_strVersion;  // FileVersionText of the path
};

class CFileListRegistry : public CRegistry {
public:
    static constexpr const char* kKey = "Software\\VARNOX\\Kavira Control Center\\AdditionalFiles";

    CFileListRegistry() : CRegistry(HKEY_LOCAL_MACHINE) {}

    // Reads the records again: every value with a name and a text that is not empty; their number.
    int Load();
    const std::vector<CFileListRecord>& GetRecords() const { return m_records; }

    BOOL OnValue(const char* keyPath, const char* valueName, const CRegistryValue& value, int depth) override;

private:
    std::vector<CFileListRecord> m_records;
};

// The "FileVersion" string of the file's version resource without blanks and with "," as "."; "-"
// when the file has none.
std::string FileVersionText(const std::string& path);
