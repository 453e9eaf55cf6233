// CInternetData: the user name and password a user saved for one proxy or server, with the flag
// that credentials are in use. They live in a folder of the user's own that nobody else may read,
// the password encrypted (AES-128) with a key made at random for that user and kept beside it, so
// neither the program nor the machine's registry holds either. A store of the older kind (the
// machine's registry, read by every local user) is moved into the user's store once and deleted.
#pragma once

#include <filesystem>
#include <string>

#include "platform/base/win_types.h"

// The older store's values under the product key of HKEY_LOCAL_MACHINE, and the setting of the
// machine that holds the key its passwords were encrypted with (32 hexadecimal digits).
inline constexpr char kLegacyUserValue[] = "User";
inline constexpr char kLegacyPwdValue[] = "Pwd";
inline constexpr char kLegacyHttpAuthValue[] = "HttpAuth";
inline constexpr char kLegacyPwdKeyValue[] = "PwdKey";

class CInternetData {
public:
    CInternetData() = default;
    virtual ~CInternetData();

    // Fills user name, password and target from the store (missing values give empty texts); TRUE.
    BOOL Load();
    // Writes user name, password and target and sets the in-use flag; TRUE when they were written.
    BOOL Save();
    // Removes user name and password (the in-use flag stays); TRUE.
    BOOL DeleteCredentials();
    BOOL IsHttpAuthEnabled();
    BOOL HasUser();

    // Whether the loaded credentials were saved for that proxy or server (CredentialTarget).
    bool IsFor(const std::string& target) const { return !m_strTarget.empty() && m_strTarget == target; }
    // Why the store was not used on the last call (refused, unreadable, not written); empty when it was.
    const std::string& GetProblem() const { return m_strProblem; }

    // The folder of the store: $XDG_CONFIG_HOME/kavira, else ~/.config/kavira.
    static std::filesystem::path StoreFolder();

    std::string m_strUser;
    std::string m_strPassword;
    // What the credentials were saved for: "server https://host:port" or "proxy http://host:port";
    // empty for credentials moved from the older store, which are offered to no one by themselves.
    std::string m_strTarget;

private:
    struct Fields;
    bool ReadStore(Fields& fields);
    bool WriteStore(const Fields& fields);
    void MoveLegacyStore();

    std::string m_strProblem;
};

// The target credentials are bound to: the proxy's for 407, the server's for 401.
std::string CredentialTarget(bool proxy, const std::string& address);
