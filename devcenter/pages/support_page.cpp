/*
 * Collects facts about the system, the readers and the installed software and turns them into web
 * addresses and a support form. The Append functions add raw "&NAME=value" text to one string;
 * SplitQueryItems cuts it into pairs and EncodeQuery joins them again with the values encoded.
 * BuildSupportPage goes the other way: it decodes the query of such an address and puts each pair
 * into the page template as a hidden form field. The order in which the items are appended is kept
 * through to the fields.
 */
#include "devcenter/pages/support_page.h"

#include <cctype>

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/os_type_info.h"
#include "common/system/registry.h"
#include "devcenter/pages/file_list_registry.h"
#include "devcenter/pages/html_text.h"
#include "devcenter/updates/software/component_list.h"
#include "devcenter/shell/lang_text.h"
#include "readerpick/zka_support_link.h"

namespace {

// Names are those of the support pairs, the components' HttpNames and the extra files' names.
bool IsNameChar(char c) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char
    // above 127 can have.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
}

// Whether an item starts at `at` (an "&" then a name and "=").
bool ItemStartsAt(const std::string& items, std::size_t at) {
    // The caller guarantees that `at` lies inside the text. In "&A=x & y&B=1" the middle "&" is
    // followed by a space, so it belongs to the value of A.
    if (items[at] != '&') return false;
    std::size_t end = at + 1;
    while (end < items.size() && IsNameChar(items[end])) ++end;
    return end > at + 1 && end < items.size() && items[end] == '=';
}

// The search goes on behind the inserted text, so a replacement that contains the pattern is not
// replaced again. The pattern must not be empty, or the loop would not end.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Turns "a%2Bb+c" into "a+b c". A percent sign without two hex digits after it is kept as it
// stands, so "100%" comes out unchanged.
std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// Whether the key holds any subkey or value.
class KeyProbe : public CRegistry {
public:
    KeyProbe() : CRegistry(HKEY_LOCAL_MACHINE) {}
    bool HasContent(const char* key) {
        DWORD keys = 0, values = 0;
        // A key that cannot be queried counts as having no content.
        return GetKeyInfo(key, &keys, &values) && (keys != 0 || values != 0);
    }
};

}  // namespace

// Gives ("A", "x & y") and ("B", "1") for "&A=x & y&B=1". Text before the first item is dropped. A
// value must not itself hold "&", a name and "=", since a new item would start there.
QueryPairs SplitQueryItems(const std::string& items) {
    QueryPairs pairs;
    for (std::size_t at = 0; at < items.size(); ++at) {
        if (!ItemStartsAt(items, at)) {
            if (!pairs.empty()) pairs.back().second += items[at];
            continue;
        }
        const std::size_t equals = items.find('=', at);
        pairs.emplace_back(items.substr(at + 1, equals - at - 1), std::string());
        // The loop's own step then moves to the first character of the value.
        at = equals;
    }
    return pairs;
}

// Only the values are encoded; the names are expected to need none, as those from SplitQueryItems
// do.
std::string EncodeQuery(const QueryPairs& pairs) {
    std::string query;
    for (const auto& [name, value] : pairs)
        query += (query.empty() ? "" : "&") + name + "=" + CZkaSupportLink::EncodeQueryValue(value);
    return query;
}

QueryPairs DecodeQuery(const std::string& query) {
    QueryPairs pairs;
    std::size_t start = 0;
    // The added "&" closes the last pair, so the loop needs no special case for it. Cutting comes
    // before decoding, so an encoded "&" inside a value does not split it.
    const std::string text = query + "&";
    for (std::size_t end = text.find('&'); end != std::string::npos; start = end + 1, end = text.find('&', start)) {
        const std::string pair = text.substr(start, end - start);
        if (pair.empty()) continue;
        const std::size_t equals = pair.find('=');
        pairs.emplace_back(PercentDecoded(pair.substr(0, equals)),
                           equals == std::string::npos ? std::string() : PercentDecoded(pair.substr(equals + 1)));
    }
    return pairs;
}

void AppendOsQuery(std::string& items) {
    const COsTypeInfo os(TRUE);
    std::string name;
    // A system not listed leaves the name empty, and the version numbers below still describe it.
    switch (os.GetCode()) {
        case OS_WIN95: name = "95"; break;
        case OS_WIN98: name = "98"; break;
        case OS_WINNT4: name = "NT"; break;
        case OS_WIN2000: name = "2000"; break;
        case OS_WINXP: name = "XP"; break;
        case OS_WIN2003: name = "2003"; break;
        case OS_WINVISTA: name = "Vista"; break;
        case OS_WIN7: name = "7"; break;
        case OS_WIN8: name = "8"; break;
        case OS_WIN10: name = "10"; break;
        default: break;
    }
    items += "&OSTYPE=Windows " + name + "&OSVERH=" + std::to_string(os.GetMajorVersion()) +
             "&OSVERL=" + std::to_string(os.GetMinorVersion()) + "&OSSP=" + os.GetServicePackText();
    items += std::string("&LAPTOP=") + (COsTypeInfo::HasSystemBattery() ? "1" : "0");
    items += std::string("&ITOUCH=") + (KeyProbe().HasContent("Software\\Logitech\\iTouch") ? "1" : "0");
    items += "&L=" + CEditionDataMgr::GetEditionData().m_strLangId;
}

// An HttpName has to consist of letters, digits, "_", "." and "-"; otherwise SplitQueryItems would
// take the item as part of the value before it.
void AppendComponentsQuery(std::string& items) {
    CComponentList list;
    list.Load(CComponentList::kRegistry);
    for (int i = 0; i < list.GetSize(); ++i)
        items += "&" + list.GetAt(i)->m_strHttpName + "=" + list.GetAt(i)->m_strVersion;
}

void AppendFilesQuery(std::string& items) {
    CFileListRegistry files;
    files.Load();
    for (const CFileListRecord& record : files.GetRecords()) {
        std::string name = record.m_strPath;
        // The item is named by the file name alone, in capitals: "C:\Dir\foo.dll" becomes
        // "FOO.DLL". A path without a backslash is used whole.
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (const std::size_t slash = name.rfind('\\'); slash != std::string::npos) name.erase(0, slash + 1);
        items += "&" + name + "=" + record.m_strVersion;
    }
}

std::string BuildEditionVersionCheckUrl() {
    std::string items;
    AppendOsQuery(items);
    AppendComponentsQuery(items);
    AppendFilesQuery(items);
    return CEditionDataMgr::GetEditionData().m_strEditionVersionUrl + "?" + EncodeQuery(SplitQueryItems(items));
}

std::string BuildSupportPageUrl() {
    std::string base = Text("DLG_PP_SUPPORT_URL");
    // A text that does not begin with "http" is not taken as an address, and the edition's own one
    // is used.
    if (base.compare(0, 4, "http") != 0) base = CEditionDataMgr::GetEditionData().m_strSupportUrl;
    std::string items;
    AppendOsQuery(items);
    CReaderPortMgr::AppendInstalledParams(items);
    CReaderPortMgr::AppendPortParams(items);
    AppendComponentsQuery(items);
    CReaderPortMgr::AppendTestLogs(items);
    CReaderPortMgr::AppendAllReaderParams(items);
    CReaderPortMgr::AppendPcScTestParams(items);
    AppendFilesQuery(items);
    return base + "?" + EncodeQuery(SplitQueryItems(items));
}

std::string BuildSupportPage(const std::string& template_, const std::string& url, const SupportPageTexts& texts) {
    std::string page = template_;
    ReplaceAll(page, "<PICPATH>", HtmlText(texts.imageFolder));
    const std::size_t question = url.find('?');
    const std::string formUrl = question == std::string::npos ? std::string() : url.substr(0, question);
    // An address without "?" is taken as a bare query, and the form's address stays empty.
    const std::string query = question == std::string::npos ? url : url.substr(question + 1);
    std::string form;
    // The values go into the fields decoded, because the browser encodes them again when the form
    // is sent. HtmlText is applied to them as they stand inside quoted attributes.
    for (const auto& [name, value] : DecodeQuery(query))
        form += "<TR><TD><input type=hidden value='" + HtmlText(value) + "' name='" + HtmlText(name) +
                "'></TD></TR>\r\n";
    ReplaceAll(page, "%FORM_URL%", HtmlText(formUrl));
    // These three texts go in without HtmlText, so markup in them takes effect. The form data is
    // filled in last, so a placeholder that happens to occur in a value is not replaced.
    ReplaceAll(page, "%DATA_WARNING%", texts.dataWarning);
    ReplaceAll(page, "%BUT_SUBMIT%", texts.submit);
    ReplaceAll(page, "%LAB_COPYRIGHT%", texts.copyright);
    ReplaceAll(page, "%FORM_DATA%", form);
    // The letters are single Latin-1 bytes, for example F6 for "ö", and the loop below compares
    // byte by byte. The page therefore has to be in a single-byte encoding at this point.
    static const std::pair<char, const char*> kEntities[] = {
        {'\xF6', "&ouml;"},  {'\xD6', "&Ouml;"},   {'\xE4', "&auml;"},   {'\xC4', "&Auml;"},   {'\xFC', "&uuml;"},
        {'\xDC', "&Uuml;"},  {'\xDF', "&szlig;"},  {'\xE1', "&aacute;"}, {'\xC1', "&Aacute;"}, {'\xE9', "&eacute;"},
        {'\xC9', "&Eacute;"}, {'\xED', "&iacute;"}, {'\xCD', "&Iacute;"}, {'\xFA', "&uacute;"}, {'\xDA', "&Uacute;"},
        {'\xD5', "&Otilde;"}, {'\xF5', "&otilde;"}, {'\xD3', "&Oacute;"}, {'\xF3', "&oacute;"}};
    std::string out;
    for (const char c : page) {
        const char* entity = nullptr;
        for (const auto& [letter, name] : kEntities)
            if (c == letter) entity = name;
        if (entity != nullptr) out += entity; else out += c;
    }
    return out;
}
