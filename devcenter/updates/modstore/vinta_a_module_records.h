// The records built from a module store's version.xml: module groups, templates with the modules
// they name, and loadable modules with their binary and signature. Plain records kept in file
// order by their owner; reading them is CModStoreVersionXml's, loading modules the engine's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/cardaccess/kv_module_info.h"
#include "platform/base/win_types.h"

// A tree item of the module manager's tree, set by the dialogs; 0 before.
using ModStoreTreeItem = std::uintptr_t;

// One description of a group, template or module: display text, HTML page entry, language id.
struct CVintaADescription {
    std::string m_strText;
    std::string m_strFile;
    std::string m_strLangId;
};

struct CVintaAModuleGroup {
    static constexpr DWORD kDefaultIcon = 13;

    std::string m_strId;
    CVintaADescription m_desc;
    int m_nModuleCount = 0;  // modules that name this group
    ModStoreTreeItem m_hTreeItem = 0;
    ModStoreTreeItem m_hTreeItemNone = 0;  // the group's do-not-install choice
    DWORD m_nIcon = kDefaultIcon;
    DWORD m_nVariant = 0;  // 0: independent check boxes; otherwise one of many
};

struct CVintaAModuleIdent {
    DWORD m_nModuleId = 0;
    DWORD m_nModuleVariant = 0;
    std::string m_strFileName;
};

struct CVintaATemplate {
    std::string m_strId;
    CVintaADescription m_desc;
    std::vector<CVintaAModuleIdent> m_modules;
};

// Not copyable: the binary and signature point into the opened store's image, or into the
// record's own copy of the binary.
struct CVintaAModule {
    CVintaAModule() = default;
    CVintaAModule(const CVintaAModule&) = delete;
    CVintaAModule& operator=(const CVintaAModule&) = delete;

    kv_ModuleInfo m_info;  // from the module's binary
    DWORD m_nEstDownloadTime = 0;
    std::string m_strBinary;
    const BYTE* m_pBinary = nullptr;
    DWORD m_nBinaryLen = 0;
    std::string m_strSignature;
    const BYTE* m_pSignature = nullptr;
    DWORD m_nSignatureLen = 0;
    CVintaADescription m_desc;
    std::string m_strGroup;
    std::string m_strFileName;  // "fname"
    ModStoreTreeItem m_hTreeItem = 0;
    BOOL m_bForce = FALSE;
    BOOL m_bExclusive = FALSE;
    BOOL m_bInReader = FALSE;
    kv_ModuleInfo m_instInfo;  // the same module as installed in the reader
    BOOL m_bSelected = FALSE;
    std::string m_strScriptBefore;
    std::string m_strScriptAfter;

    // Keeps its own copy of the binary (freed with the record) in place of the store's bytes.
    void OwnBinary(const BYTE* bytes, DWORD count);
    BOOL OwnsBytes() const { return m_ownedBinary != nullptr; }

private:
    std::unique_ptr<std::vector<BYTE>> m_ownedBinary;
};

// A template names a module with its id and variant, or with its non-empty file name (case-sensitive).
BOOL TemplateNamesModule(const CVintaATemplate& templ, const CVintaAModule& module);
