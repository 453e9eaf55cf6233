// The tests' machine for the device manager's pages: English texts from the suite's language file
// and, where given, an installation folder in the root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "platform/ui/ui_application.h"
#include "testing/language_files.h"

inline void PrepareEnglishPagesRoot(const std::filesystem::path& root, bool withInstallDir) {
    namespace fs = std::filesystem;
    ASSERT_TRUE(platform::ui::EnsureUiApplication());
    if (withInstallDir) {
        registry_values::WriteText(registry_values::Root::Machine, CEditionDataMgr::kProductKey, "InstallDir",
                                   "C:\\Kavira");
        fs::create_directories(root / "c" / "Kavira");
    }
    ASSERT_TRUE(testing_support::StartEnglish(root));
}
