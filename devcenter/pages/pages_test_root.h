// The tests' machine for the device manager's pages: English texts from the suite's language file
// and, where given, an installation folder in the root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "platform/ui/ui_application.h"

inline void PrepareEnglishPagesRoot(const std::filesystem::path& root, bool withInstallDir) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(platform::ui::EnsureUiApplication());
    fs::create_directories(root / "c" / "Windows" / "System32");
    fs::copy_file(fs::path(KAVIRA_LANG_FOLDER) / "KVSU_EN.lan", root / "c" / "Windows" / "System32" / "KVSU_EN.lan");
    const char* key = CEditionDataMgr::kProductKey;
    registry_values::WriteText(registry_values::Root::Machine, key, "LangID", "EN");
    if (withInstallDir) {
        registry_values::WriteText(registry_values::Root::Machine, key, "InstallDir", "C:\\Kavira");
        fs::create_directories(root / "c" / "Kavira");
    }
    ASSERT_TRUE(StartLanguageManager());
}
