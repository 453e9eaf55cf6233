/*
 * Connects the general language manager to the registry: Start reads language and folder, fills in
 * defaults and passes them to Load. One shared manager serves the free functions, so
 * StartLanguageManager must run before lookups give real texts.
 */
#include "common/system/su_lang_mgr.h"

#include "common/system/registry.h"
#include "platform/base/library.h"

namespace {
constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";
}

BOOL CSuLangMgr::Start() {
    CRegistry registry(HKEY_LOCAL_MACHINE);
    std::string languageId;
    if (!registry.ReadString(kProductKey, "LangID", languageId)) {
        languageId = "DE";
        registry.WriteString(kProductKey, "LangID", languageId.c_str());  // a refused write is fine
    }
    std::string folder;
    if (!registry.ReadString(kProductKey, "LangPath", folder) || folder.empty())
        folder = std::string(platform::kSystemFolder);
    return Load("KVSU", languageId, folder);
}

CSuLangMgr& GetLanguageManager() {
    static CSuLangMgr manager;
    return manager;
}

BOOL StartLanguageManager() { return GetLanguageManager().Start(); }

std::string LanguageTextOrKey(const std::string& key) {
    std::string text = GetLanguageManager().GetText(key);
    // Only "#error#", meaning no file is loaded, is replaced; the not-found text of a loaded set
    // passes through.
    return text == "#error#" ? key : text;
}
