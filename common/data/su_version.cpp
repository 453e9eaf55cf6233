/*
 * Reads version texts into four byte-sized parts, formats them again and compares them in order of
 * weight. Parse stores through the index operator, which maps 0 to 3 onto the fields. The two free
 * functions format a module version whose major and minor numbers share one byte.
 */
#include "common/data/su_version.h"

#include <cstdio>
#include <tuple>

#include "common/data/hex_text.h"

// Works in two passes: blanks are dropped and a capital SP becomes a dot, then the result is split
// at the dots. "7.4.3 SP 1" turns into "7.4.3.1." and gives 7, 4, 3, 1.
void CSuVersion::Parse(std::string_view text) {
    std::string work;
    work.reserve(text.size() + 1);
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == 'S' && i + 1 < text.size() && text[i + 1] == 'P') {
            work.push_back('.');
            ++i;
        } else if (text[i] != ' ') {
            work.push_back(text[i]);
        }
    }
    // Closes the last part, so the loop finds a dot behind each one.
    work.push_back('.');

    std::string_view rest(work);
    int part = 0;
    for (;;) {
        size_t dot = rest.find('.');
        // An empty part ends the parse: "7..4" sets only the major number.
        if (dot == std::string_view::npos || dot == 0) break;
        // Just the low byte is kept, so 260 becomes 4. The check on part matters because the index
        // operator would put a fifth part into the service pack.
        if (part < 4) (*this)[part] = static_cast<BYTE>(DecimalTextToInt(rest.substr(0, dot)) & 0xFF);
        ++part;
        rest.remove_prefix(dot + 1);
    }
    m_nValid = 1;
}

std::string CSuVersion::Format() const {
    char text[48];
    if (m_nServicePack != 0)
        std::snprintf(text, sizeof text, "%d.%d.%d SP %d", m_nMajor, m_nMinor, m_nBuild, m_nServicePack);
    else
        std::snprintf(text, sizeof text, "%d.%d.%d", m_nMajor, m_nMinor, m_nBuild);
    return text;
}

BOOL CSuVersion::IsEqual(const CSuVersion& other) const {
    // The valid flag takes no part in either comparison.
    return std::tie(m_nMajor, m_nMinor, m_nBuild, m_nServicePack) ==
           std::tie(other.m_nMajor, other.m_nMinor, other.m_nBuild, other.m_nServicePack);
}

BOOL CSuVersion::IsGreater(const CSuVersion& other) const {
    return std::tie(m_nMajor, m_nMinor, m_nBuild, m_nServicePack) >
           std::tie(other.m_nMajor, other.m_nMinor, other.m_nBuild, other.m_nServicePack);
}

BYTE& CSuVersion::operator[](int index) {
    switch (index) {
        case 0:
            return m_nMajor;
        case 1:
            return m_nMinor;
        case 2:
            return m_nBuild;
        // Any index other than 0, 1 or 2 ends up here.
        default:
            return m_nServicePack;
    }
}

// Shares the mapping above; the cast is harmless because the byte is only read and returned by
// value.
BYTE CSuVersion::operator[](int index) const { return const_cast<CSuVersion&>(*this)[index]; }

std::string FormatModuleVersion(BYTE version, DWORD revision) {
    char text[48];
    std::snprintf(text, sizeof text, "%d.%d.%d", version >> 4, version & 0x0F, static_cast<int>(revision));
    return text;
}

std::string FormatModuleVersionRev(BYTE version, DWORD revision) {
    char text[48];
    std::snprintf(text, sizeof text, "%d.%d Rev. %d", version >> 4, version & 0x0F,
                  static_cast<int>(revision));
    return text;
}
