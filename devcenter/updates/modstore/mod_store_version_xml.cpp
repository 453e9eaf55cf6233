/*
 * Turns the version.xml of an open module store into settings, groups, templates and modules held
 * in memory. The caller runs the stages in the order ReadSetup, ReadGroups, ReadTemplates,
 * ReadKey, ReadModules: they share one XML cursor, and each search for a section goes forward from
 * where the stage before it stopped. ReadSetup loads the document and checks whether the store
 * suits the suite and the reader; the later stages deal with one section each. Files named in the
 * XML are fetched through ReadEntry, which reports failure by its result so that each stage can
 * raise its own error code.
 */
#include "devcenter/updates/modstore/mod_store_version_xml.h"

#include <utility>

#include "common/data/exception_ext.h"
#include "common/data/hex_text.h"
#include "devcenter/updates/modstore/mod_store_errors.h"
#include "platform/base/text_case.h"

DWORD ParseModStoreNumber(std::string_view text) { return static_cast<DWORD>(ParseNumberText(text)); }

CModStoreVersionXml::CModStoreVersionXml(CTransferFileContainer& store, std::string langId)
    : m_strLangId(std::move(langId)), m_store(store) {}

// Error throwing is switched off around the read, so a missing or damaged entry comes back as
// false and the caller raises its own code; the store's earlier mode is put back before returning.
// An empty name is refused without asking the store, and an entry of zero bytes counts as missing.
bool CModStoreVersionXml::ReadEntry(const std::string& name, const BYTE*& data, DWORD& size) {
    const BOOL mode = m_store.GetThrowOnError();
    m_store.SetThrowOnError(FALSE);
    data = nullptr;
    size = 0;
    const BOOL read = !name.empty() && m_store.ReadFile(name, &data, size);
    m_store.SetThrowOnError(mode);
    return read && size > 0;
}

// Enters the current child and leaves it again by one exit, so the caller's position stays on that
// child. With store language "EN", "*" followed by "EN" gives the "EN" text; "*", "" and "FR" give
// the "" text; "FR" alone gives an empty description.
CVintaADescription CModStoreVersionXml::ReadDescription() {
    CVintaADescription chosen;
    m_xml.IntoElem();
    m_xml.ResetChildPos();
    while (m_xml.FindChildElem("desc")) {
        CVintaADescription desc{m_xml.GetChildData(), m_xml.GetChildAttrib("file"),
                                m_xml.GetChildAttrib("langid")};
        if (platform::EqualNoCase(desc.m_strLangId, m_strLangId)) {
            chosen = std::move(desc);
            break;
        }
        // A description for every language stands in until one for the store's language comes.
        if (desc.m_strLangId.empty() || desc.m_strLangId == "*") chosen = std::move(desc);
    }
    m_xml.OutOfElem();
    return chosen;
}

void CModStoreVersionXml::ReadSetup(const CSuVersion& installedSuite, const std::string& readerHwString) {
    const std::string& path = m_store.GetFileName();
    const BYTE* data = nullptr;
    DWORD size = 0;
    if (!ReadEntry("version.xml", data, size)) ThrowExceptionExt(kErrModStoreNoVersionXml, path);
    m_xml.SetDoc(std::string_view(reinterpret_cast<const char*>(data), size));
    m_xml.FindElementOrThrow("setup", kErrModStoreNoSetup, path.c_str());

    m_requiredSuite = CSuVersion();
    m_requiredSuite.Parse(m_xml.GetChildText("requires_su"));
    // An equal version passes: a suite 7.4.3 is enough for a store asking for 7.4.3, while one
    // asking for 7.5.0 stops here.
    if (m_requiredSuite.IsGreater(installedSuite))
        ThrowExceptionExt(kErrModStoreSuTooOld, m_requiredSuite.Format());

    m_nStructId = static_cast<DWORD>(DecimalTextToInt(m_xml.GetChildText("mod_struct")));
    m_strHwString = m_xml.GetChildText("hw_string");
    // A case-sensitive substring search: "TRX-B" is found in "TRX-A TRX-B" but not in "trx-b". An
    // empty hw_string fits every reader.
    if (!m_strHwString.empty() && m_strHwString.find(readerHwString) == std::string::npos)
        ThrowExceptionExt(kErrModStoreWrongHw, "Reader: " + readerHwString + "\nStore: " + m_strHwString);

    m_version = CSuVersion();
    m_version.Parse(m_xml.GetChildText("version"));
    if (!m_version.m_nValid || m_version.m_nMajor == 0) ThrowExceptionExt(kErrModStoreBadVersion, path);

    // This must stay the last read before the search for "scripts", because that search starts
    // behind the element found here. When it is absent, a "scripts" element standing earlier is
    // found too.
    const std::string warning = m_xml.GetChildText("missing_mod_warning");
    m_bMissingModWarning = warning.empty() || DecimalTextToInt(warning) != 0;

    // "scripts" is searched on from the element read last, as the store's authors write it.
    if (m_xml.FindChildElem("scripts")) {
        m_xml.IntoElem();
        m_strScriptInit = m_xml.GetChildText("script_init");
        m_strScriptBefore = m_xml.GetChildText("script_before");
        m_strScriptAfter = m_xml.GetChildText("script_after");
        m_strScriptExit = m_xml.GetChildText("script_exit");
        m_xml.OutOfElem();
    }
    m_strCallbackHandler = m_xml.GetChildText("callback_handler");
    m_strCallbackParam = m_xml.GetChildText("callback_param");
}

void CModStoreVersionXml::ReadGroups() {
    const std::string& path = m_store.GetFileName();
    m_xml.FindChildOrThrow("groups", kErrModStoreNoGroups, path.c_str());
    m_xml.IntoElem();
    while (m_xml.FindChildElem("group")) {
        auto group = std::make_unique<CVintaAModuleGroup>();
        group->m_strId = m_xml.GetChildAttrib("id");
        if (group->m_strId.empty()) ThrowExceptionExt(kErrModStoreNoGroupId, path);
        const DWORD icon = ParseModStoreNumber(m_xml.GetChildAttrib("icon"));
        // "0x0000000A" and "10" both give icon 10. "0xA" is not ten characters long, so it is read
        // as decimal, gives 0 and ends at the default, as a missing attribute does.
        group->m_nIcon = icon == 0 ? CVintaAModuleGroup::kDefaultIcon : icon;
        group->m_nVariant = ParseModStoreNumber(m_xml.GetChildAttrib("variant"));
        group->m_desc = ReadDescription();
        m_groups.push_back(std::move(group));
    }
    m_xml.OutOfElem();
}

void CModStoreVersionXml::ReadTemplates() {
    m_xml.FindChildOrThrow("templates", kErrModStoreNoTemplates, m_store.GetFileName().c_str());
    m_xml.IntoElem();
    while (m_xml.FindChildElem("template")) {
        auto templ = std::make_unique<CVintaATemplate>();
        templ->m_strId = m_xml.GetChildAttrib("id");
        templ->m_desc = ReadDescription();
        // ReadDescription has left the template, so it is entered again, and the reset lets
        // "activate_module" elements before the description be found as well.
        m_xml.IntoElem();
        m_xml.ResetChildPos();
        while (m_xml.FindChildElem("activate_module"))
            templ->m_modules.push_back({ParseModStoreNumber(m_xml.GetChildAttrib("module_id")),
                                        ParseModStoreNumber(m_xml.GetChildAttrib("module_variant")),
                                        m_xml.GetChildAttrib("fname")});
        m_xml.OutOfElem();
        m_templates.push_back(std::move(templ));
    }
    m_xml.OutOfElem();
}

void CModStoreVersionXml::ReadKey() {
    m_xml.FindChildOrThrow("modules", kErrModStoreNoModules, m_store.GetFileName().c_str());
    m_strKeyFile = m_xml.GetChildAttrib("keyfile");
    // Without a "keyfile" attribute the name is empty, ReadEntry refuses it, and the same error
    // follows as for an absent entry.
    if (!ReadEntry(m_strKeyFile, m_pKey, m_nKeyLen)) ThrowExceptionExt(kErrModStoreNoKey, m_strKeyFile);
}

void CModStoreVersionXml::ReadModules(const ModuleInfoReader& readModuleInfo) {
    // ReadKey leaves the child position on "modules".
    m_xml.IntoElem();
    while (m_xml.FindChildElem("module")) {
        auto module = std::make_unique<CVintaAModule>();
        module->m_strGroup = m_xml.GetChildAttrib("group");
        module->m_strFileName = m_xml.GetChildAttrib("fname");
        module->m_bForce = ParseModStoreNumber(m_xml.GetChildAttrib("force")) != 0;
        module->m_bExclusive = ParseModStoreNumber(m_xml.GetChildAttrib("exclusive")) != 0;
        module->m_desc = ReadDescription();

        m_xml.IntoElem();
        module->m_strBinary = m_xml.GetChildText("binary");
        module->m_strSignature = m_xml.GetChildText("signature");
        if (m_xml.FindChildElem("scripts")) {
            m_xml.IntoElem();
            module->m_strScriptBefore = m_xml.GetChildText("script_before");
            module->m_strScriptAfter = m_xml.GetChildText("script_after");
            m_xml.OutOfElem();
        }
        m_xml.OutOfElem();

        if (!ReadEntry(module->m_strBinary, module->m_pBinary, module->m_nBinaryLen))
            ThrowExceptionExt(kErrModStoreNoBinary, module->m_strBinary);
        if (!ReadEntry(module->m_strSignature, module->m_pSignature, module->m_nSignatureLen))
            ThrowExceptionExt(kErrModStoreNoSignature, module->m_strSignature);
        // Runs after the binary is loaded, since the callback works from those bytes, and before
        // the module is stored, so that FindModule can compare id and variant.
        if (readModuleInfo) readModuleInfo(*module);
        // A module whose group id matches no group is kept but counted nowhere.
        if (CVintaAModuleGroup* group = FindGroup(module->m_strGroup)) ++group->m_nModuleCount;
        m_modules.push_back(std::move(module));
    }
    m_xml.OutOfElem();
}

CVintaAModuleGroup* CModStoreVersionXml::FindGroup(std::string_view id) {
    for (auto& group : m_groups)
        if (platform::EqualNoCase(group->m_strId, id)) return group.get();
    return nullptr;
}

CVintaAModule* CModStoreVersionXml::FindModule(DWORD moduleId, DWORD variant) {
    for (auto& module : m_modules)
        if (module->m_info.m_nId == moduleId && module->m_info.m_nVariant == variant) return module.get();
    return nullptr;
}
