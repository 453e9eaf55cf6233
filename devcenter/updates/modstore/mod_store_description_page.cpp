/*
 * Fills an HTML page in two steps: CollectValues builds a map from complete placeholders, brackets
 * included, to their values, and FillDescriptionPage walks the page and looks up each bracketed
 * piece. The map is built anew for each call and has group or module entries only when that
 * pointer is not null. A placeholder without an entry is therefore treated like ordinary HTML and
 * stays in the page.
 */
#include "devcenter/updates/modstore/mod_store_description_page.h"

#include <cstdio>
#include <cstring>
#include <map>

#include "common/data/su_version.h"

namespace {

using Values = std::map<std::string, std::string, std::less<>>;

// Pads to eight upper-case digits, so 0x1001 becomes 00001001.
std::string Hex(DWORD value) {
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

std::string Dec(long long value) { return std::to_string(value); }

// The record's text fields need not end in a zero byte: they are read within their size.
template <typename Char, std::size_t N>
std::string FieldText(const Char (&field)[N]) {
    // The record's text fields differ in element type; the cast lets one helper read them all as
    // char.
    const char* text = reinterpret_cast<const char*>(field);
    return std::string(text, strnlen(text, N));
}

// Enters one module record under a prefix, so that the store's module and the installed one share
// the rest of the key: CODE_SIZE becomes <MOD_CODE_SIZE> or <MOD_INST_CODE_SIZE>. The version
// texts are optional because the installed one depends on m_bInReader, which the caller checks.
void AddModuleInfo(Values& values, const char* prefix, const kv_ModuleInfo& info, bool withVersionTexts) {
    const std::string p = prefix;
    values["<" + p + "CONTENT_MASK>"] = Hex(info.m_nContMask);
    values["<" + p + "STATUS>"] = Hex(info.m_nState);
    values["<" + p + "ID>"] = Hex(info.m_nId);
    values["<" + p + "VARIANT>"] = Hex(info.m_nVariant);
    values["<" + p + "BASE_ADR>"] = Hex(info.m_nBaseAdr);
    // Decimal, unlike the other numbers of the record: 4096 is shown as 4096, while a heap size of
    // 0xABC becomes 00000ABC.
    values["<" + p + "CODE_SIZE>"] = Dec(info.m_nCodeSize);
    values["<" + p + "VERSION>"] = Hex(info.m_nVersion);
    values["<" + p + "REVISION>"] = Hex(info.m_nRevision);
    values["<" + p + "REQUIRE_KERNEL_VERSION>"] = Hex(info.m_nReqKernelVer);
    values["<" + p + "REQUIRE_KERNEL_REVISION>"] = Hex(info.m_nReqKernelRev);
    values["<" + p + "HEAP_SIZE>"] = Hex(info.m_nHeapSize);
    values["<" + p + "DESC>"] = FieldText(info.m_name);
    values["<" + p + "DATE>"] = FieldText(info.m_date);
    values["<" + p + "TIME>"] = FieldText(info.m_time);
    if (withVersionTexts) {
        // Only the low byte enters the texts, one hex digit for each part: 0x12 with revision 7
        // gives "1.2.7" and "1.2 Rev. 7".
        const BYTE version = static_cast<BYTE>(info.m_nVersion & 0xFF);
        values["<" + p + "VERSION_STR>"] = FormatModuleVersion(version, info.m_nRevision);
        values["<" + p + "VERSION_STR_2>"] = FormatModuleVersionRev(version, info.m_nRevision);
    }
}

Values CollectValues(const std::string& langId, const std::string& tempDir, const CVintaAModuleGroup* group,
                     const CVintaAModule* module) {
    Values values{{"<LANGID>", langId}, {"<TEMPDIR>", tempDir}};
    if (group != nullptr) {
        values["<GRP_ID>"] = group->m_strId;
        values["<GRP_DESC>"] = group->m_desc.m_strText;
        values["<GRP_DESC_FILE>"] = group->m_desc.m_strFile;
        values["<GRP_LANG_ID>"] = group->m_desc.m_strLangId;
        values["<GRP_COUNT>"] = Dec(group->m_nModuleCount);
        values["<GRP_VARIANT>"] = Dec(group->m_nVariant);
    }
    if (module != nullptr) {
        AddModuleInfo(values, "MOD_", module->m_info, true);
        values["<MOD_EST_DOWNLOAD_TIME>"] = Dec(module->m_nEstDownloadTime);
        values["<MOD_FILE_BIN_LEN>"] = Dec(module->m_nBinaryLen);
        values["<MOD_FILE_SIG_LEN>"] = Dec(module->m_nSignatureLen);
        values["<MOD_FORCE_INSTALL>"] = Dec(module->m_bForce);
        values["<MOD_IN_READER>"] = Dec(module->m_bInReader);
        values["<MOD_FILE_BIN>"] = module->m_strBinary;
        values["<MOD_FILE_SIG>"] = module->m_strSignature;
        values["<MOD_ITEM_DESC>"] = module->m_desc.m_strText;
        values["<MOD_ITEM_DESC_FILE>"] = module->m_desc.m_strFile;
        values["<MOD_ITEM_LANGID>"] = module->m_desc.m_strLangId;
        values["<MOD_GROUP>"] = module->m_strGroup;
        values["<MOD_SCRIPT_BEFORE>"] = module->m_strScriptBefore;
        values["<MOD_SCRIPT_AFTER>"] = module->m_strScriptAfter;
        AddModuleInfo(values, "MOD_INST_", module->m_instInfo, false);
        // The key is entered even when the module is not in the reader: an empty value makes the
        // placeholder vanish from the page, whereas a missing key would leave it visible.
        values["<MOD_INST_VERSION_STR>"] =
            module->m_bInReader ? FormatModuleVersion(static_cast<BYTE>(module->m_instInfo.m_nVersion & 0xFF),
                                                      module->m_instInfo.m_nRevision)
                                : std::string();
    }
    return values;
}

}  // namespace

std::string FillDescriptionPage(std::string_view page, const std::string& langId, const std::string& tempDir,
                                const CVintaAModuleGroup* group, const CVintaAModule* module) {
    const Values values = CollectValues(langId, tempDir, group, module);
    std::string out;
    out.reserve(page.size());
    std::size_t pos = 0;
    while (pos < page.size()) {
        const std::size_t open = page.find('<', pos);
        if (open == std::string_view::npos) break;
        out.append(page, pos, open - pos);
        const std::size_t close = page.find('>', open + 1);
        if (close != std::string_view::npos) {
            // The key is cut out with both brackets, as the map holds it. The map's std::less<>
            // lets find take the string_view without building a string.
            const auto found = values.find(page.substr(open, close - open + 1));
            if (found != values.end()) {
                out += found->second;
                pos = close + 1;
                continue;
            }
        }
        // Reached when no '>' follows or the piece is unknown. Stepping on by one character only
        // keeps a placeholder inside the rejected piece findable: in "<<LANGID>>" the piece
        // "<<LANGID>" fails, one '<' is copied, and the next turn matches "<LANGID>", giving
        // "<EN>".
        out += '<';
        pos = open + 1;
    }
    // Copies the rest after the last bracket handled; nothing is left when the page ends with a
    // replaced placeholder.
    if (pos < page.size()) out.append(page, pos);
    return out;
}
