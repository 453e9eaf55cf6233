// CModStoreVersionXml: reads a single module store's version.xml into the store's settings and its
// group, template and module records, stage by stage so that the update engine can run its own
// steps in between. It checks the document and the entries it names; it does not talk to readers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/data/su_version.h"
#include "common/data/xml_file.h"
#include "devcenter/updates/transfer/transfer_file_container.h"
#include "devcenter/updates/modstore/vinta_a_module_records.h"

class CModStoreVersionXml {
public:
    // The store must stay open while the records are used: keys, binaries and signatures point
    // into its image. The language id chooses the descriptions.
    CModStoreVersionXml(CTransferFileContainer& store, std::string langId);

    // Every stage raises CExceptionExt, with the store's file name as text unless said otherwise.
    // 10304 no version.xml, 10305 no "setup"; 10306 "requires_su" newer than the installed suite
    // (text: the required version); 10334 "hw_string" not empty and without the reader's hardware
    // string (text: "Reader: %s\nStore: %s"); 10307 "version" missing or its first number 0.
    void ReadSetup(const CSuVersion& installedSuite, const std::string& readerHwString);
    void ReadGroups();     // 10308 no "groups", 10309 a group without id
    void ReadTemplates();  // 10310 no "templates"
    void ReadKey();        // 10311 no "modules", 10312 the key entry missing (text: its name)
    // 10313 / 10314 the binary / signature entry missing (text: its name). The module information
    // callback fills each module's information from its binary; then the module counts in its group.
    using ModuleInfoReader = std::function<void(CVintaAModule& module)>;
    void ReadModules(const ModuleInfoReader& readModuleInfo);

    // The group with the id (case-insensitive), the module with the id and variant; none when absent.
    CVintaAModuleGroup* FindGroup(std::string_view id);
    CVintaAModule* FindModule(DWORD moduleId, DWORD variant);

    std::string m_strLangId;
    CSuVersion m_requiredSuite;  // "requires_su"
    DWORD m_nStructId = 0;       // "mod_struct"
    std::string m_strHwString;
    CSuVersion m_version;
    BOOL m_bMissingModWarning = TRUE;
    std::string m_strScriptInit, m_strScriptBefore, m_strScriptAfter, m_strScriptExit;
    std::string m_strCallbackHandler, m_strCallbackParam;
    std::string m_strKeyFile;
    const BYTE* m_pKey = nullptr;
    DWORD m_nKeyLen = 0;
    std::vector<std::unique_ptr<CVintaAModuleGroup>> m_groups;
    std::vector<std::unique_ptr<CVintaATemplate>> m_templates;
    std::vector<std::unique_ptr<CVintaAModule>> m_modules;

private:
    // The entry's bytes, checked; none when it is missing, empty or damaged.
    bool ReadEntry(const std::string& name, const BYTE*& data, DWORD& size);
    CVintaADescription ReadDescription();  // of the current child element

    CTransferFileContainer& m_store;
    CXmlFile m_xml;
};

// A number of the store's attributes: exactly ten characters "0x" and eight hex digits, else decimal.
DWORD ParseModStoreNumber(std::string_view text);
