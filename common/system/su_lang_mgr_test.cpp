/*
 * Runs the registry-driven start against language files copied below a temporary root, which
 * stands in for drive C. One test uses a manager of its own and the defaults, the other the shared
 * manager with values written to the registry first.
 */
#include "common/system/su_lang_mgr.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/system/registry.h"
#include "testing/language_files.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;
constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";

class SuLangMgrTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        // The files lie in both folders, so the path in GetFileName shows which one was chosen.
        for (const char* folder : {"c/Windows/System32", "c/Lang"})
            ASSERT_TRUE(testing_support::CopyLanguageFiles(root() / folder));
    }
};

TEST_F(SuLangMgrTest, DefaultsToGermanFromTheSystemFolderAndWritesItBack) {
    CSuLangMgr manager;
    ASSERT_TRUE(manager.Start());
    EXPECT_EQ(manager.GetFileName(), "C:\\Windows\\System32\\KVSU_DE.lan");
    EXPECT_EQ(manager.GetText("DLG_CANCEL"), "Abbrechen");
    std::string written;
    ASSERT_TRUE(CRegistry(HKEY_LOCAL_MACHINE).ReadString(kProductKey, "LangID", written));
    EXPECT_EQ(written, "DE");
}

TEST_F(SuLangMgrTest, LanguageAndFolderFromTheRegistry) {
    CRegistry registry(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(registry.WriteString(kProductKey, "LangID", "EN"));
    ASSERT_TRUE(registry.WriteString(kProductKey, "LangPath", "C:\\Lang"));
    ASSERT_TRUE(StartLanguageManager());
    EXPECT_EQ(GetLanguageManager().GetFileName(), "C:\\Lang\\KVSU_EN.lan");
    EXPECT_EQ(GetLanguageManager().GetText("DLG_CANCEL"), "Cancel");

    // A language name that would leave the folder loads nothing.
    ASSERT_TRUE(registry.WriteString(kProductKey, "LangID", "..\\..\\Windows\\System32\\KVSU_DE"));
    EXPECT_FALSE(StartLanguageManager());
    // The refused start has already dropped the English texts, and an empty set answers instead of
    // "#error#".
    EXPECT_EQ(GetLanguageManager().GetText("DLG_CANCEL"), "#Text Not Found#- DLG_CANCEL");
    // The shared manager outlives this test, so it is emptied for whatever runs next.
    GetLanguageManager().Unload();
}

}  // namespace
