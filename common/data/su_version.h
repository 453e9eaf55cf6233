// CSuVersion: the suite's four-part version record (major, minor, build, service pack) with a
// valid flag; parsed from and formatted to the suite's version texts and compared part by part.
// Copied by value.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/win_types.h"

struct CSuVersion {
    BYTE m_nMajor = 0;
    BYTE m_nMinor = 0;
    BYTE m_nBuild = 0;
    BYTE m_nServicePack = 0;
    LONG m_nValid = 0;

    // "7.4.3 SP 1" and "7.4.3.1" both give 7, 4, 3, 1. Parts that the text does not give keep their
    // values; the valid flag is set in every case. Never fails.
    void Parse(std::string_view text);
    // "%d.%d.%d", or "%d.%d.%d SP %d" when the service pack is not 0.
    std::string Format() const;
    BOOL IsEqual(const CSuVersion& other) const;
    BOOL IsGreater(const CSuVersion& other) const;  // major first

    BYTE& operator[](int index);
    BYTE operator[](int index) const;
};

// A firmware module's version as the support page and module lists show it: "%d.%d.%d" of the
// version byte's high nibble, its low nibble and the revision.
std::string FormatModuleVersion(BYTE version, DWORD revision);
// The same three numbers as "%d.%d Rev. %d".
std::string FormatModuleVersionRev(BYTE version, DWORD revision);
