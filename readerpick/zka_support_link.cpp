/*
 * Puts a support page's address together in steps. The path is fixed at construction, Add appends
 * pairs to the query text and encodes each value on the way in, and GetAddress sets the server in
 * front. The server is looked up only then, so a changed setting applies to the next address asked
 * for.
 */
#include "readerpick/zka_support_link.h"

#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"

#ifndef KAVIRA_ZKA_SUPPORT_SERVER
#error "KAVIRA_ZKA_SUPPORT_SERVER is set by the build"
#endif

const char* const CZkaSupportLink::kDefaultServer = KAVIRA_ZKA_SUPPORT_SERVER;

CZkaSupportLink::CZkaSupportLink(std::string path) : m_strPath(std::move(path)) {}

CZkaSupportLink& CZkaSupportLink::Add(const char* key, const std::string& value) {
    m_strQuery += m_strQuery.empty() ? "?" : "&";
    m_strQuery += key;
    m_strQuery += '=';
    m_strQuery += EncodeQueryValue(value);
    return *this;
}

CZkaSupportLink& CZkaSupportLink::Add(const char* key, int value) { return Add(key, std::to_string(value)); }

std::string CZkaSupportLink::GetAddress() const { return GetServer() + m_strPath + m_strQuery; }

std::string CZkaSupportLink::GetServer() {
    std::string server = registry_values::GetText(registry_values::Root::Machine,
                                                  CEditionDataMgr::kProductKey, kServerValue, "");
    // Comes before the trimming, so the default loses a final slash too.
    if (server.empty()) server = kDefaultServer;
    while (!server.empty() && server.back() == '/') server.pop_back();
    return server;
}

std::string CZkaSupportLink::EncodeQueryValue(const std::string& value) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (char c : value) {
        // Where char is signed, a byte such as 0xFC would be negative and its shift would index
        // before kHex; as unsigned it gives "%FC".
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
            byte == '-' || byte == '_' || byte == '.' || byte == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[byte >> 4];
            out += kHex[byte & 0x0F];
        }
    }
    return out;
}
