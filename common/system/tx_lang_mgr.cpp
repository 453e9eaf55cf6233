/*
 * Builds a language file's path from folder, prefix and language, loads it and answers key lookups
 * from it. Load also stores these parts, and EnumLanguages later searches with the stored folder
 * and prefix, so Load has to come first. Unload drops only the texts and keeps the stored parts.
 */
#include "common/system/tx_lang_mgr.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/root.h"
#include "platform/base/text_case.h"

namespace {}  // namespace

bool CTxLangMgr::IsSafeName(const std::string& name) {
    return name.find_first_of("\\/:") == std::string::npos && name.find("..") == std::string::npos;
}

BOOL CTxLangMgr::Load(const std::string& prefix, const std::string& languageId, const std::string& folder) {
    Unload();
    prefix_ = prefix;
    languageId_ = languageId;
    folder_ = folder;
    fileName_ = folder + "\\" + prefix + "_" + languageId + ".lan";
    // Created before the name check, so that a refused or failed load answers with the not-found
    // text; "#error#" is left for the state without any file object.
    current_ = std::make_unique<CLangFile>();
    if (!IsSafeName(prefix) || !IsSafeName(languageId)) {
        // A language setting like "..\..\x" must not choose a file elsewhere on the machine.
        fileError_ = ERROR_INVALID_NAME;
        return FALSE;
    }
    const BOOL loaded = current_->Load(fileName_);
    fileError_ = current_->GetFileError();
    return loaded;
}

void CTxLangMgr::Unload() {
    if (current_) current_->Clear();
    current_.reset();
}

std::string CTxLangMgr::GetText(const std::string& key) const {
    if (!current_) return "#error#";
    return current_->GetText(key);
}

BOOL CTxLangMgr::LoadLanguageFile(const std::string& path, CLangFile& file) { return file.Load(path); }

BOOL CTxLangMgr::EnumLanguages(CLangFile* files, int& count) const {
    const int wanted = count;
    count = 0;
    // The prefix is checked again because Load stores it even when it refuses it.
    if (files == nullptr || wanted <= 0 || !IsSafeName(prefix_)) return TRUE;
    auto folder = platform::MapWindowsPath(folder_);
    if (!folder) return TRUE;
    const std::string head = platform::ToLowerCase(prefix_ + "_");
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(*folder, ec)) {
        const std::string name = entry.path().filename().string();
        const std::string lower = platform::ToLowerCase(name);
        // Both sides are in lower case, so "kvsu_de.LAN" belongs to the set KVSU. The underscore
        // in the head keeps a set such as KVSU2 out.
        if (lower.size() >= head.size() + 4 && lower.starts_with(head) && lower.ends_with(".lan"))
            names.push_back(name);
    }
    // Directory order is unspecified; sorting makes the result repeatable and decides which files
    // fit when there are too few slots.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        if (count >= wanted) break;
        // The count moves on only after a successful parse, so the next file reuses the slot of
        // one that failed.
        if (LoadLanguageFile(folder_ + "\\" + name, files[count])) ++count;
    }
    return TRUE;
}
