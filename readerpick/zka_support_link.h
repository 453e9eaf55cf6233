// CZkaSupportLink: the address of one explanatory page on the maker's support web server: the
// server's address (a setting), a fixed path and query pairs whose values are percent-encoded, so
// that a reader name or version text can never change the address. It opens nothing itself.
#pragma once

#include <string>

class CZkaSupportLink {
public:
    // The setting's value under the suite's key in HKLM, and its default (given when the suite is
    // built).
    static constexpr const char* kServerValue = "ZkaSupportServer";
    static const char* const kDefaultServer;

    // `path` begins with "/" ("/zkacheck/zka_no_reader.php").
    explicit CZkaSupportLink(std::string path);

    CZkaSupportLink& Add(const char* key, const std::string& value);
    CZkaSupportLink& Add(const char* key, int value);

    // Server, path and, after "?", the pairs joined by "&".
    std::string GetAddress() const;

    // The server's address without a final "/"; the default when the setting is missing or empty.
    static std::string GetServer();
    // Every byte but letters, digits and "-", "_", ".", "~" as "%XX" (upper-case hex).
    static std::string EncodeQueryValue(const std::string& value);

private:
    std::string m_strPath;
    std::string m_strQuery;
};
