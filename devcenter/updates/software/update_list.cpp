// The update list, the version texts, download checksums and the download integrity rule.
#include "devcenter/updates/software/update_list.h"

#include <fcntl.h>
#include <unistd.h>

#include <cryptopp/crc.h>
#include <cryptopp/cryptlib.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

#include "common/data/exception_ext.h"
#include "common/data/file_access.h"
#include "common/data/hex_text.h"
#include "platform/base/root.h"

namespace {

// Guards g_signerProgram, which is read and replaced through the two functions for the signer's
// path below.
std::mutex g_signerLock;
std::string g_signerProgram;
void (*g_verifiedHook)(const std::string&) = nullptr;

// A key that is missing from an existing section reads as empty text; a missing section surfaces
// as the file exception that LoadUpdateInfo sorts out.
std::string ReadText(CIniFile& list, const char* section, const char* key) {
    std::string value;
    list.GetString(section, key, "", value);
    return value;
}

void OpenList(CIniFile& list, const std::string& path) {
    CFileException error;
    if (!list.Open(path, &error)) throw error;
}

}  // namespace

// The first read already throws when the section is missing, before anything in the entry has
// changed. The plain name and description are read early but stored last, once the texts for the
// language ("COMPNAME_EN" for "EN") are known to be empty or not.
void ReadComponentOffer(CIniFile& list, const std::string& langId, CUpdateListEntry& entry) {
    const char* section = entry.m_strHttpName.c_str();
    CComponentUpdateInfo& offer = entry.m_offer;
    const std::string name = ReadText(list, section, "COMPNAME");
    const std::string desc = ReadText(list, section, "DESC");
    offer.m_strVersion = ReadText(list, section, "VERSION");
    // -1 stands for a missing key and 0 for no service pack; neither adds a suffix. VERSION 1.2.4
    // with SP 2 becomes "1.2.4 SP 2", which ParseVersion3 still reads as three parts.
    offer.m_nServicePack = list.GetInt(section, "SP", -1);
    if (offer.m_nServicePack >= 1)
        offer.m_strVersion += " SP " + std::to_string(offer.m_nServicePack);
    offer.m_strUrl = ReadText(list, section, "URL");
    offer.m_strLocalFile = ReadText(list, section, "LOCAL_FILE");
    offer.m_nDescHeight = list.GetInt(section, "DESCHIGH", 0);
    offer.m_nSize = static_cast<DWORD>(list.GetInt(section, "SIZE", 0));
    offer.m_strCrc = ReadText(list, section, "CRC");
    // Marks the offer as read; until here it holds kStateNotRead from its construction.
    offer.m_nState = 0;
    const std::string localName = ReadText(list, section, ("COMPNAME_" + langId).c_str());
    const std::string localDesc = ReadText(list, section, ("DESC_" + langId).c_str());
    entry.m_strDisplayName = localName.empty() ? name : localName;
    offer.m_strDescription = localDesc.empty() ? desc : localDesc;
    offer.m_nReboot = list.GetInt(section, "REBOOT", 0);
}

BOOL LoadUpdateInfo(const std::string& listPath, const std::string& langId, std::vector<CUpdateListEntry>& entries) {
    CIniFile list;
    OpenList(list, listPath);
    for (CUpdateListEntry& entry : entries) {
        // Drops an offer from an earlier list, so that old and new values cannot mix. The display
        // name lies outside the offer and survives when the section is missing.
        entry.m_offer = CComponentUpdateInfo{};
        try {
            ReadComponentOffer(list, langId, entry);
        } catch (const CFileException& e) {
            // badSeek means that just this section is missing; other causes concern the list
            // itself and end the loading.
            if (e.m_cause != CFileException::badSeek) throw;
            // No section for this component: its offer stays unread, so nothing is offered.
            entry.m_offer = CComponentUpdateInfo{};
        }
    }
    return TRUE;
}

BOOL ReadGeneralSection(const std::string& listPath, CUpdateListGeneral& general) {
    CIniFile list;
    OpenList(list, listPath);
    general.m_strVersion = ReadText(list, "GENERAL", "VERSION");
    general.m_strUrl = ReadText(list, "GENERAL", "URL");
    general.m_strLocalFile = ReadText(list, "GENERAL", "LOCAL_FILE");
    general.m_nSize = static_cast<DWORD>(list.GetInt("GENERAL", "SIZE", 0));
    general.m_nSchema = list.GetInt("GENERAL", "SCHEMA", 0);
    general.m_strCrc = ReadText(list, "GENERAL", "CRC");
    list.Close();
    return TRUE;
}

// Cuts parts off the front until an empty part or the end of the text. The fields are filled on
// the way, so they can be set even when the result is FALSE: "1.2" leaves 1 and 2 behind.
BOOL ParseVersion3(const std::string& text, CSuVersion& version) {
    // The added dot lets the last part end like the others: "1.2.3" becomes "1.2.3." and is cut in
    // three rounds.
    std::string rest = text + ".";
    int parts = 0;
    for (;;) {
        const std::size_t dot = rest.find('.');
        if (dot == std::string::npos || dot == 0) break;
        std::string part = rest.substr(0, dot);
        rest.erase(0, dot + 1);
        LONG value = DecimalTextToInt(part);
        const std::size_t first = part.find_first_not_of(" \t");
        // "*" becomes 255, the highest value a byte holds, so it ranks above lower numbers in a
        // comparison. Blanks before the star are skipped.
        if (first != std::string::npos && part[first] == '*') value = 255;
        const BYTE byte = static_cast<BYTE>(value);
        switch (parts) {
            case 0: version.m_nMajor = byte; break;
            case 1: version.m_nMinor = byte; break;
            case 2:
                version.m_nBuild = byte;
                version.m_nValid = 1;
                break;
            default: break;
        }
        ++parts;
    }
    return parts == 3 ? TRUE : FALSE;
}

std::string ComputeFileCrc32(const std::string& path) {
    std::string bytes;
    DWORD error = 0;
    std::uint64_t size = 0;
    // The size itself is not used further; asking for it first gives a file that cannot be reached
    // its own code, 10600, apart from 10603 for a failed read.
    if (!data_files::Size(path, size, error))
        ThrowExceptionExt(kErrCrcOpenFile, GetSystemErrorText(error), static_cast<LONG>(error));
    if (!data_files::Read(path, 0, data_files::kRest, bytes, error))
        ThrowExceptionExt(kErrCrcReadFile, GetSystemErrorText(error), static_cast<LONG>(error));
    try {
        CryptoPP::CRC32 crc;
        std::string digest(CryptoPP::CRC32::DIGESTSIZE, '\0');
        crc.CalculateDigest(reinterpret_cast<CryptoPP::byte*>(digest.data()),
                            reinterpret_cast<const CryptoPP::byte*>(bytes.data()), bytes.size());
        return digest;
    } catch (const CryptoPP::Exception& e) {
        ThrowExceptionExt(kErrCrcFramework, e.what());
    }
}

BOOL CheckFileCrc32(const std::string& path, const std::string& crcText) {
    try {
        const std::string actual = ComputeFileCrc32(path);
        std::string text = crcText;
        for (char& c : text)
            if (c == ':') c = ' ';
        // Two digits make one byte, and the four bytes on top give even an empty text a buffer of
        // full checksum length. `count` goes in as the room available and comes back as the number
        // of bytes converted.
        std::string expected(text.size() / 2 + 4, '\0');
        DWORD count = static_cast<DWORD>(expected.size());
        HexStrToByteArray(text, reinterpret_cast<BYTE*>(expected.data()), count);
        // The first four bytes decide: "26:39:F4:CB:99" compares like "26:39:F4:CB", while the
        // short "26:39" is filled up to 26 39 00 00.
        expected.resize(4);
        if (count < 4) std::fill(expected.begin() + count, expected.end(), '\0');
        return expected == actual ? TRUE : FALSE;
    } catch (...) {
        // A file that cannot be read counts as a mismatch instead of an error.
        return FALSE;
    }
}

std::string TrustedSignerProgramPath() {
    {
        std::lock_guard guard(g_signerLock);
        if (!g_signerProgram.empty()) return g_signerProgram;
    }
    std::error_code ec;
    // With the error code passed in, a link that cannot be read gives an empty path and no
    // exception.
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

// An empty path brings back the default, the running program.
void SetTrustedSignerProgramPath(const std::string& linuxPath) {
    std::lock_guard guard(g_signerLock);
    g_signerProgram = linuxPath;
}

void SetVerifyOpenedHook(void (*hook)(const std::string&)) { g_verifiedHook = hook; }

DWORD OpenVerifiedDownload(const std::string& path, CVerifiedDownload& download) {
    download.bytes.clear();
    const auto mapped = platform::MapWindowsPath(path);
    if (!mapped) return platform::kSignatureNotQueried;
    const std::string linuxPath = mapped->string();
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_CLOEXEC keeps the
    // descriptor from programs started later.
    download.fd.Reset(::open(linuxPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!download.fd) return platform::kSignatureNotQueried;
    // Read whole from the one descriptor; everything after works on these bytes.
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(download.fd.Get(), buffer, sizeof buffer);
        if (got < 0) return platform::kSignatureNotQueried;
        if (got == 0) break;
        download.bytes.append(buffer, static_cast<std::size_t>(got));
    }
    const DWORD code = CheckTrustedSigner(
        std::span(reinterpret_cast<const std::uint8_t*>(download.bytes.data()), download.bytes.size()), linuxPath);
    // The descriptor and the bytes stay filled after a refusal, so callers must go by the code and
    // not by whether `download` holds something.
    if (code != 0) return code;
    if (g_verifiedHook != nullptr) g_verifiedHook(linuxPath);
    return 0;
}

// A valid signature under the trust anchor is not enough: the signer must also equal that of the
// program at TrustedSignerProgramPath. If that program's own signer cannot be determined, the
// download is refused with the code of that failure.
DWORD CheckTrustedSigner(std::span<const std::uint8_t> bytes, const std::string& linuxPath) {
    std::vector<std::uint8_t> signature;
    if (!platform::ReadSignatureFile(linuxPath, signature)) return platform::kSignatureNotQueried;
    platform::Ed25519Key anchor{};
    if (!platform::ReadTrustAnchor(anchor)) return platform::kSignerNotTrusted;
    platform::SignerIdentity trusted;
    DWORD code = platform::ProgramSignerIdentity(TrustedSignerProgramPath(), trusted);
    if (code != 0) return code;
    platform::SignerIdentity signer;
    code = platform::ReadSignerIdentity(bytes, signature, anchor, signer);
    if (code != 0) return code;
    return signer == trusted ? 0 : platform::kSignerNotTrusted;
}

// Descriptor and bytes are dropped on return, so the answer concerns the content read at that
// moment. Code that goes on to use the content needs OpenVerifiedDownload, which hands over the
// bytes it checked.
BOOL VerifyDownloadIntegrity(const std::string& path) {
    CVerifiedDownload download;
    return OpenVerifiedDownload(path, download) == 0 ? TRUE : FALSE;
}
