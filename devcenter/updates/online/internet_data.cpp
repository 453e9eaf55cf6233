/*
 * Keeps one set of user name, password and target as name=value lines in one file, with a random
 * key in a second file beside it. Load, HasUser, IsHttpAuthEnabled and DeleteCredentials first run
 * MoveLegacyStore and then ReadStore; Save merges its values into what ReadStore finds and writes
 * the whole file back. Those five calls clear m_strProblem at the start, because the helpers
 * report through it and both MoveLegacyStore and Save stop when it holds a text. UserKey supplies
 * the key that EncryptPassword and DecryptPassword work with.
 */
#include "devcenter/updates/online/internet_data.h"

#include <cryptopp/osrng.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>

#include "common/data/mem_block_crypt.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry.h"
#include "platform/base/user_secret_file.h"

namespace {

constexpr char kStoreFile[] = "credentials";
constexpr char kKeyFile[] = "credentials.key";

// For blocks that will hold a key: the wipe flag is set before any key bytes go in.
CMemBlock WipedBlock() {
    CMemBlock block;
    block.SetWipeOnFree();
    return block;
}

// The password's bytes padded with zeros to a multiple of 16 and encrypted, as hex text; the
// empty password gives the text of an empty block.
std::string EncryptPassword(const std::string& password, const CMemBlock& key) {
    CMemBlockCrypt block;
    block.SetWipeOnFree();
    block.SetData(reinterpret_cast<const BYTE*>(password.data()), static_cast<DWORD>(password.size()));
    // A password of 17 bytes grows to 32 and gives 64 hex digits, one of 16 stays at 16, and an
    // empty one stays at 0, so the encryption is skipped for it.
    block.PadToMultiple(CMemBlockCrypt::kBlockLength, 0);
    if (block.GetLength() > 0 && !block.Encrypt(key)) return {};
    return block.GetHexText();
}

// The password up to the first zero byte (the padding), or the whole block when it holds none.
std::optional<std::string> DecryptPassword(const std::string& hexText, const CMemBlock& key) {
    // An empty text is a stored empty password and not a failure; nullopt is kept for text that is
    // not hex or does not decrypt.
    if (hexText.empty()) return std::string();
    CMemBlockCrypt block;
    block.SetWipeOnFree();
    if (!block.SetHexString(hexText)) return std::nullopt;
    if (block.GetLength() > 0 && !block.Decrypt(key)) return std::nullopt;
    std::string password;
    for (DWORD i = 0; i < block.GetLength() && block[i] != 0; ++i) password += static_cast<char>(block[i]);
    return password;
}

// Hex keeps a line break in a user name from splitting its line in the store: "ab" is written as
// 6162.
std::string HexOfText(const std::string& text) {
    return CMemBlock(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size())).GetHexText();
}

std::string TextOfHex(const std::string& hexText) {
    CMemBlock block;
    block.SetHexString(hexText);
    return std::string(reinterpret_cast<const char*>(block.GetBytes()), block.GetLength());
}

// The target is stored as plain text, so a line break in it would end the value early and start
// another field.
std::string OneLine(std::string text) {
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return text;
}

}  // namespace

struct CInternetData::Fields {
    std::map<std::string, std::string> values;
    bool Has(const char* name) const { return values.count(name) != 0; }
    // Gives an empty text both for a missing name and for a stored empty value; Has tells the two
    // apart.
    std::string Get(const char* name) const {
        auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    }
};

CInternetData::~CInternetData() {
    // The password does not stay in freed memory.
    std::fill(m_strPassword.begin(), m_strPassword.end(), '\0');
}

std::filesystem::path CInternetData::StoreFolder() {
    // Only an absolute path is accepted; a relative or empty value falls through to HOME.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        return std::filesystem::path(config) / "kavira";
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home != nullptr && *home != '\0' ? home : "/nonexistent") / ".config" / "kavira";
}

std::string CredentialTarget(bool proxy, const std::string& address) {
    // The prefix keeps a proxy and a server at the same address apart. IsFor compares the whole
    // text, so the address must be spelled the same way at saving and at asking.
    return (proxy ? "proxy " : "server ") + address;
}

// False has two meanings: a missing store leaves m_strProblem as it was, while a store that was
// refused or could not be read puts the reason there. Callers tell them apart by that text.
bool CInternetData::ReadStore(Fields& fields) {
    fields.values.clear();
    std::string text, why;
    switch (platform::ReadUserSecretFile(StoreFolder(), kStoreFile, text, why)) {
        case platform::SecretFileStatus::kOk:
            break;
        case platform::SecretFileStatus::kMissing:
            return false;
        default:
            m_strProblem = why;
            return false;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto equals = line.find('=');
        // The split is at the first '=', so a value may contain more of them. A line without one
        // is dropped, and of two lines with the same name the later wins.
        if (equals != std::string::npos) fields.values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    std::fill(text.begin(), text.end(), '\0');
    return true;
}

bool CInternetData::WriteStore(const Fields& fields) {
    std::string text;
    // Values must hold no line breaks: "User" and "Pwd" are hex, and "Target" goes through
    // OneLine.
    for (const auto& [name, value] : fields.values) text += name + "=" + value + "\n";
    std::string why;
    const bool written = platform::WriteUserSecretFile(StoreFolder(), kStoreFile, text, why);
    std::fill(text.begin(), text.end(), '\0');
    if (!written) m_strProblem = why;
    return written;
}

namespace {

// The user's key: read, or made at random when the user has none yet (`make`).
bool UserKey(CMemBlock& key, bool make, std::string& problem) {
    const auto folder = CInternetData::StoreFolder();
    std::string text, why;
    const auto status = platform::ReadUserSecretFile(folder, kKeyFile, text, why);
    if (status == platform::SecretFileStatus::kOk) {
        key.SetHexString(text);
        // A key of the wrong length is reported and not replaced, since a new key could not
        // decrypt the password already stored.
        if (key.GetLength() == CMemBlockCrypt::kKeyLength) return true;
        problem = "the key of the stored credentials is damaged";
        return false;
    }
    if (status != platform::SecretFileStatus::kMissing || !make) {
        if (!why.empty()) problem = why;
        return false;
    }
    BYTE fresh[CMemBlockCrypt::kKeyLength];
    CryptoPP::AutoSeededRandomPool random;
    random.GenerateBlock(fresh, sizeof fresh);
    key.SetData(fresh, sizeof fresh);
    std::fill(std::begin(fresh), std::end(fresh), BYTE{0});
    // The key must be on disk before a caller encrypts with it, or the password could not be read
    // back later.
    if (!platform::WriteUserSecretFile(folder, kKeyFile, key.GetHexText(), why)) {
        problem = why;
        return false;
    }
    return true;
}

}  // namespace

void CInternetData::MoveLegacyStore() {
    // Only while the user has no store of the new kind: the older one is read once.
    Fields current;
    // A store that exists but was refused also ends the move, so it is not overwritten. The caller
    // must have cleared m_strProblem, or an old text would stop the move here.
    if (ReadStore(current) || !m_strProblem.empty()) return;
    CRegistry machine(HKEY_LOCAL_MACHINE);
    const char* key = CEditionDataMgr::kProductKey;
    std::string user, pwd;
    const bool hasUser = machine.ReadString(key, kLegacyUserValue, user);
    const bool hasPwd = machine.ReadString(key, kLegacyPwdValue, pwd);
    if (!hasUser && !hasPwd) return;
    std::string keyText;
    CMemBlock legacyKey = WipedBlock();
    if (!machine.ReadString(CEditionDataMgr::kControlCenterKey, kLegacyPwdKeyValue, keyText) ||
        !legacyKey.SetHexString(keyText) || legacyKey.GetLength() != CMemBlockCrypt::kKeyLength) {
        m_strProblem = "the older stored credentials are not moved: the setting of their key is missing";
        return;
    }
    const std::optional<std::string> password = DecryptPassword(pwd, legacyKey);
    CMemBlock userKey = WipedBlock();
    // The password is checked first, so one that cannot be read does not cause a new key file to
    // be made.
    if (!password || !UserKey(userKey, true, m_strProblem)) {
        if (!password) m_strProblem = "the older stored password cannot be read";
        return;
    }
    DWORD inUse = 0;
    machine.ReadDword(key, kLegacyHttpAuthValue, inUse);
    Fields moved;
    if (hasUser) moved.values["User"] = HexOfText(user);
    moved.values["Pwd"] = EncryptPassword(*password, userKey);
    moved.values["HttpAuth"] = inUse != 0 ? "1" : "0";
    // They were offered to any host: bound to none now, the user confirms them for one.
    moved.values["Target"] = "";
    // The older values are deleted only after this write succeeds; on failure they stay, and a
    // later call can try again.
    if (!WriteStore(moved)) return;
    // Gone from where every local user can read them (an administrator's right; for another user
    // the older values stay until an administrator's run moves them).
    machine.DeleteEntry(key, kLegacyUserValue);
    machine.DeleteEntry(key, kLegacyPwdValue);
}

BOOL CInternetData::Load() {
    m_strProblem.clear();
    // Overwritten before clear(), while the string still spans all its characters.
    std::fill(m_strPassword.begin(), m_strPassword.end(), '\0');
    m_strUser.clear();
    m_strPassword.clear();
    m_strTarget.clear();
    MoveLegacyStore();
    Fields fields;
    // With no usable store the members stay empty and the result is still TRUE; GetProblem tells a
    // refused store from a missing one.
    if (!ReadStore(fields)) return TRUE;
    m_strUser = TextOfHex(fields.Get("User"));
    m_strTarget = OneLine(fields.Get("Target"));
    const std::string pwd = fields.Get("Pwd");
    if (!pwd.empty()) {
        CMemBlock key = WipedBlock();
        // Loading does not make a key: a fresh one could not decrypt what is stored.
        if (UserKey(key, false, m_strProblem)) {
            if (auto password = DecryptPassword(pwd, key)) m_strPassword = std::move(*password);
        }
    }
    return TRUE;
}

BOOL CInternetData::Save() {
    m_strProblem.clear();
    Fields fields;
    ReadStore(fields);
    // No store and no problem means a first save, which starts from empty fields. A refused store
    // stops the save instead of being replaced.
    if (!m_strProblem.empty()) return FALSE;
    CMemBlock key = WipedBlock();
    if (!UserKey(key, true, m_strProblem)) return FALSE;
    fields.values["User"] = HexOfText(m_strUser);
    fields.values["Pwd"] = EncryptPassword(m_strPassword, key);
    fields.values["Target"] = OneLine(m_strTarget);
    fields.values["HttpAuth"] = "1";
    return WriteStore(fields) ? TRUE : FALSE;
}

BOOL CInternetData::DeleteCredentials() {
    m_strProblem.clear();
    // Moving first brings the older credentials into the store, where the lines below remove them;
    // otherwise a later call could move them in after the deletion.
    MoveLegacyStore();
    Fields fields;
    if (ReadStore(fields)) {
        // The names are erased, not emptied, because HasUser asks only whether "User" is present.
        fields.values.erase("User");
        fields.values.erase("Pwd");
        fields.values.erase("Target");
        WriteStore(fields);
    }
    return TRUE;
}

BOOL CInternetData::IsHttpAuthEnabled() {
    m_strProblem.clear();
    MoveLegacyStore();
    Fields fields;
    // A missing flag gives an empty text, which atoi turns into 0, so the answer is FALSE.
    return ReadStore(fields) && std::atoi(fields.Get("HttpAuth").c_str()) != 0 ? TRUE : FALSE;
}

BOOL CInternetData::HasUser() {
    m_strProblem.clear();
    MoveLegacyStore();
    Fields fields;
    return ReadStore(fields) && fields.Has("User") ? TRUE : FALSE;
}
