// The suite's language manager: the language (LangID) and the folder (LangPath) come from the
// product key in the registry. Each deliverable holds one, filled at start-up.
#pragma once

#include "common/system/tx_lang_mgr.h"

class CSuLangMgr : public CTxLangMgr {
public:
    // Reads LangID (missing: "DE", written back) and LangPath (missing or empty: the system
    // folder) under HKLM "Software\VARNOX\Kavira Base Components" and loads the string set "KVSU";
    // the result of Load.
    BOOL Start();
};

// The deliverable's manager.
CSuLangMgr& GetLanguageManager();
// Start on the deliverable's manager.
BOOL StartLanguageManager();
// The key's text from the deliverable's manager; the key itself in a deliverable that never loaded
// a language file (the service; the reader interface library before its port dialog ran).
std::string LanguageTextOrKey(const std::string& key);
