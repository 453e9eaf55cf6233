// The language manager: loads one language file "<folder>\<set>_<language>.lan" and turns text
// keys into texts. Where the language and folder come from is the suite manager's business.
#pragma once

#include <memory>
#include <string>

#include "common/system/lang_file.h"
#include "platform/base/win_types.h"

class CTxLangMgr {
public:
    CTxLangMgr() = default;
    virtual ~CTxLangMgr() = default;
    CTxLangMgr(const CTxLangMgr&) = delete;
    CTxLangMgr& operator=(const CTxLangMgr&) = delete;

    // Unloads, then loads "%s\%s_%s.lan" (folder, prefix, language); 1 on success, 0 when the
    // file could not be read or the prefix or language would name a file outside the folder.
    // After a failure every lookup gives the not-found text.
    BOOL Load(const std::string& prefix, const std::string& languageId, const std::string& folder);
    void Unload();

    // The key's text; "#error#" when no file is loaded.
    std::string GetText(const std::string& key) const;
    const std::string& GetLanguageId() const { return languageId_; }
    const std::string& GetFileName() const { return fileName_; }
    DWORD GetFileError() const { return fileError_; }
    // The number of texts in the loaded file; 0 when none is loaded.
    size_t GetTextCount() const { return current_ ? current_->GetCount() : 0; }

    // Parses the folder's "<prefix>_*.lan" files, in name order, into files[0..count-1]; count
    // comes back as the number parsed. Always 1.
    BOOL EnumLanguages(CLangFile* files, int& count) const;
    static BOOL LoadLanguageFile(const std::string& path, CLangFile& file);

    // A language or string-set name may not reach outside the folder.
    static bool IsSafeName(const std::string& name);

private:
    std::string fileName_;
    DWORD fileError_ = 0;
    std::string prefix_;
    std::string languageId_;
    std::string folder_;
    std::unique_ptr<CLangFile> current_;
};
