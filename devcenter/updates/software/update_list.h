// The update list ("versions.dat", the maker's catalogue of components), the offers read from it,
// the three-part version texts it compares, the CRC-32 of downloads and the integrity rule for
// downloaded programs: size and CRC only decide whether an earlier download may be reused; what
// runs must carry a valid code signature of the signer this device manager trusts.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/data/ini_file.h"
#include "common/data/su_version.h"
#include "platform/base/unique_fd.h"
#include "platform/base/win_types.h"
#include "platform/crypt/code_signature.h"

// Error codes of the file checksum.
inline constexpr int kErrCrcOpenFile = 10600;
inline constexpr int kErrCrcOther = 10601;
inline constexpr int kErrCrcFramework = 10602;
inline constexpr int kErrCrcReadFile = 10603;

// The offer of one component.
struct CComponentUpdateInfo {
    static constexpr LONG kStateNotRead = 7;

    std::string m_strVersion;  // "VERSION", or "%s SP %d" with SP >= 1
    LONG m_nServicePack = -1;
    std::string m_strUrl;
    DWORD m_nSize = 0;
    std::string m_strLocalFile;
    LONG m_nDescHeight = 0;
    LONG m_nState = kStateNotRead;
    std::string m_strDescription;
    LONG m_nReboot = 0;
    std::string m_strCrc;
};

// One entry of the component list as far as the update list concerns it.
struct CUpdateListEntry {
    std::string m_strHttpName;
    std::string m_strDisplayName;
    CComponentUpdateInfo m_offer;
};

// The "GENERAL" section: the device manager package and the list's format level.
struct CUpdateListGeneral {
    // Above this level the package must be installed before any component.
    static constexpr LONG kSchemaNeedsNewProgram = 8;

    std::string m_strVersion;
    std::string m_strUrl;
    std::string m_strLocalFile;
    DWORD m_nSize = 0;
    LONG m_nSchema = 0;
    std::string m_strCrc;
};

// Attaches an offer to every entry, in order. A list that cannot be opened throws the file
// exception; an entry without a section keeps an unread offer (state 7, empty texts).
BOOL LoadUpdateInfo(const std::string& listPath, const std::string& langId, std::vector<CUpdateListEntry>& entries);
// One entry's offer from an opened list; throws CFileException(badSeek) when its section is missing.
void ReadComponentOffer(CIniFile& list, const std::string& langId, CUpdateListEntry& entry);
// The "GENERAL" section; a list that cannot be opened or has no such section throws the file exception.
BOOL ReadGeneralSection(const std::string& listPath, CUpdateListGeneral& general);

// TRUE when the text has exactly three dot-separated parts ("*" stands for 255).
BOOL ParseVersion3(const std::string& text, CSuVersion& version);

// The CRC-32 of the whole file, low byte first; throws CExceptionExt 10600 to 10603.
std::string ComputeFileCrc32(const std::string& path);
// The CRC text ("26:39:F4:CB", blanks or no separators too) against the file; FALSE on any error.
BOOL CheckFileCrc32(const std::string& path, const std::string& crcText);

// The signer downloaded programs and packages must carry: the signer of the running device
// manager, whose program lies at this path (default: the running program). Tests point it at
// another signed file.
std::string TrustedSignerProgramPath();
void SetTrustedSignerProgramPath(const std::string& linuxPath);

// A download opened once and checked: `bytes` are the very bytes whose signature was verified and
// `fd` the descriptor they were read from (a program is started from it, never from its path).
struct CVerifiedDownload {
    platform::UniqueFd fd;
    std::string bytes;
};
// Opens the file at the Windows path once, reads it whole from that descriptor and verifies the
// detached signature beside it ("<file>.sig") over those bytes against the machine's trust anchor
// and the trusted signer. 0, or the signature check's code (1095x).
DWORD OpenVerifiedDownload(const std::string& path, CVerifiedDownload& download);
BOOL VerifyDownloadIntegrity(const std::string& path);
// The check itself: `bytes` (the file at the Linux path, read once by the caller) against the
// signature file beside it, the trust anchor and the trusted signer. 0, or the code (1095x).
DWORD CheckTrustedSigner(std::span<const std::uint8_t> bytes, const std::string& linuxPath);

// Test hook: called after a download was checked and before its bytes are used (a file swapped on
// disk at that moment must change nothing).
void SetVerifyOpenedHook(void (*hook)(const std::string& linuxPath));
