// The suite's language files in a test's root: copied from the sources into the folder where the
// language manager looks for them (the root's system folder unless the test names its own).
#pragma once

#include <filesystem>
#include <initializer_list>

#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"

namespace testing_support {

// The root's system folder (C:\Windows\System32), where the language manager finds its files by default.
std::filesystem::path SystemFolder(const std::filesystem::path& root);

// Copies the language files `names` ("KVSU_EN.lan", ...) into `folder`, made when missing; a file there is
// replaced. False when one could not be copied.
bool CopyLanguageFiles(const std::filesystem::path& folder,
                       std::initializer_list<const char*> names = {"KVSU_DE.lan", "KVSU_EN.lan"});

// Chooses English for the machine (its LangID). False when the value cannot be written.
inline bool ChooseEnglish() {
    return registry_values::WriteText(registry_values::Root::Machine, "Software\\VARNOX\\Kavira Base Components",
                                      "LangID", "EN");
}

// ChooseEnglish and this program's language manager started: false when no English file is in the
// language folder.
inline bool UseEnglish() { return ChooseEnglish() && StartLanguageManager(); }

// The English language file in the root's system folder, chosen and loaded (UseEnglish).
inline bool StartEnglish(const std::filesystem::path& root) {
    return CopyLanguageFiles(SystemFolder(root), {"KVSU_EN.lan"}) && UseEnglish();
}

}  // namespace testing_support
