// CFileVersionInfo: the version resource of a program or library file, read from the version
// stamp that the build writes into every binary: the fixed information (file and product
// version) and the string table of its one translation. Not a writer of stamps.
#pragma once

#include <memory>
#include <string>

#include "platform/base/version_stamp.h"
#include "platform/base/win_types.h"

// The fixed part of a version resource.
struct VS_FIXEDFILEINFO {
    DWORD dwSignature = 0xFEEF04BD;
    DWORD dwStrucVersion = 0x00010000;
    DWORD dwFileVersionMS = 0;
    DWORD dwFileVersionLS = 0;
    DWORD dwProductVersionMS = 0;
    DWORD dwProductVersionLS = 0;
};

class CFileVersionInfo {
public:
    // The stamp's string table is German on the ANSI code page 1252, as the suite's resources are.
    static constexpr DWORD kStampTranslation = 0x040704E4;

    CFileVersionInfo() = default;
    ~CFileVersionInfo() { Free(); }

    // A Windows path, or a Linux path for a file outside the root. 0 (and nothing kept) when the
    // file cannot be read or carries no version stamp.
    BOOL Load(const std::string& path);
    void Free();
    BOOL IsLoaded() const { return m_data != nullptr; }
    DWORD GetTranslation() const { return m_dwTranslation; }

    BOOL GetFixedInfo(VS_FIXEDFILEINFO& info) const;
    // "%u.%u.%u" of the product version (the fourth part is not shown); empty when not loaded.
    std::string GetFileVersion() const;
    // A string value of the given translation (0: the file's own); empty when missing.
    std::string GetString(const std::string& name, DWORD translation = 0) const;
    // The "FileVersion" string with "," made "." and blanks removed.
    std::string GetFileVersionText() const;

private:
    std::unique_ptr<platform::VersionStamp> m_data;
    DWORD m_dwTranslation = 0;
};

// Load, then the "FileVersion" string cleaned as above; empty when there is none.
std::string GetFileVersionText(const std::string& path);
// GetFileVersionText of the running program's own file.
std::string GetOwnModuleVersion();
