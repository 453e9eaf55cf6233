// The secoder notice's data and support link.
#include "cardprompt/dialogs/secoder_support_link.h"

#include <cctype>
#include <cstdio>

#include "common/system/registry_values.h"

namespace {

// Parses the notice's bytes and builds the support page's address from them. The parsed codes and
// response go into the query together with the language id, while the base comes from the registry
// or the default.
constexpr char kProductKey[] = "Software\\VARNOX\\Kavira Base Components";
constexpr char kDefaultSupportServer[] = "https://support.varnox.example";

}  // namespace

// Bytes 01 03 90 00 give platform code 1, reader type 3 and "90_00". Values that are missing keep
// their default of 255.
SecoderNoticeData ParseSecoderNoticeData(const std::vector<BYTE>& data) {
    SecoderNoticeData notice;
    if (!data.empty()) notice.platformCode = data[0];
    if (data.size() > 1) notice.readerType = data[1];
    for (size_t i = 2; i < data.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02X", data[i]);
        if (!notice.responseText.empty()) notice.responseText += '_';
        notice.responseText += hex;
    }
    return notice;
}

std::string PercentEncode(const std::string& text) {
    std::string out;
    for (const char c : text) {
        // isalnum is undefined for negative values, which a plain char above 0x7F can have.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += c;
        } else {
            char hex[4];
            // A space becomes "%20"; with the closing null that fills the four bytes.
            std::snprintf(hex, sizeof hex, "%%%02X", byte);
            out += hex;
        }
    }
    return out;
}

std::string SupportServerBase() {
    std::string base = registry_values::GetText(registry_values::Root::Machine, kProductKey, "SupportServer", "");
    if (base.empty()) base = kDefaultSupportServer;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Without slashes at its end, the base can be joined to a path that starts with one.
    return base;
}

std::string SecoderSupportAddress(const std::string& base, const std::string& languageId, const SecoderNoticeData& data) {
    return base + "/vrnx_support/secoder.php?lang_id=" + PercentEncode(languageId) +
           "&t=" + std::to_string(data.readerType) + "&p=" + std::to_string(data.platformCode) +
           "&r=" + PercentEncode(data.responseText);
}
