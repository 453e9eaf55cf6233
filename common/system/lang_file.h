// One parsed language file: text keys and their texts, looked up in file order. It reads and
// parses; choosing the file is the language manager's business.
#pragma once

#include <string>
#include <vector>

#include "platform/base/win_types.h"

class CLangFile {
public:
    // Reads and parses the file (a Windows path); 0 when it cannot be read (GetFileError tells
    // why), else 1.
    BOOL Load(const std::string& path);
    // Parses file bytes as a language file; the file name is kept as given.
    void Parse(const std::string& bytes);
    void Clear();

    // The text of the first entry with exactly that key, or "#Text Not Found#- <key>".
    std::string GetText(const std::string& key) const;
    std::string GetLanguageId() const { return GetText("LanguageID"); }
    std::string GetLanguageName() const { return GetText("LanguageName"); }

    BOOL IsLoaded() const { return loaded_; }
    DWORD GetFileError() const { return fileError_; }
    const std::string& GetPath() const { return path_; }
    size_t GetCount() const { return keys_.size(); }

private:
    std::string path_;
    DWORD fileError_ = 0;
    std::vector<std::string> keys_;
    std::vector<std::string> texts_;
    BOOL loaded_ = FALSE;
};
