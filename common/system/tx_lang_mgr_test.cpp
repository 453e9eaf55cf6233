/*
 * Exercises the language manager on real language files in a temporary folder reached as C:\Lang.
 * The tests cover loading and switching languages, the two different answers for a missing text,
 * names that are refused, and listing the files of one string set. Extra files are written where a
 * test needs something that must not be picked up.
 */
#include "common/system/tx_lang_mgr.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/base/error.h"
#include "testing/language_files.h"
#include "testing/temp_root.h"

namespace {

namespace fs = std::filesystem;

class TxLangMgrTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        folder_ = root() / "c" / "Lang";
        ASSERT_TRUE(testing_support::CopyLanguageFiles(folder_));
    }
    fs::path folder_;
};

TEST_F(TxLangMgrTest, LoadsTheShippedFiles) {
    CTxLangMgr manager;
    EXPECT_EQ(manager.GetText("DLG_OK"), "#error#");  // nothing loaded yet
    ASSERT_TRUE(manager.Load("KVSU", "DE", "C:\\Lang"));
    EXPECT_EQ(manager.GetFileName(), "C:\\Lang\\KVSU_DE.lan");
    EXPECT_EQ(manager.GetLanguageId(), "DE");
    EXPECT_EQ(manager.GetText("DLG_CANCEL"), "Abbrechen");
    // The literal is split because a hex escape takes every hex digit that follows; unsplit, the
    // "e" of "en" would become part of \xDF.
    EXPECT_EQ(manager.GetText("DLG_CLOSE"),
              "Schlie\xDF"
              "en");  // ISO-8859-1 as stored
    EXPECT_EQ(manager.GetText("ERR_SERVICE_NOT_RUNNING"),
              "Der PC/SC-Dienst l\xE4uft nicht.\r\nBitte starten Sie den Dienst neu.");
    EXPECT_EQ(manager.GetText("NO_SUCH_KEY"), "#Text Not Found#- NO_SUCH_KEY");

    ASSERT_TRUE(manager.Load("KVSU", "EN", "C:\\Lang"));
    EXPECT_EQ(manager.GetText("DLG_CANCEL"), "Cancel");
    manager.Unload();
    EXPECT_EQ(manager.GetText("DLG_CANCEL"), "#error#");
}

TEST_F(TxLangMgrTest, MissingFileShowsNotFound) {
    CTxLangMgr manager;
    EXPECT_FALSE(manager.Load("KVSU", "FR", "C:\\Lang"));
    EXPECT_EQ(manager.GetFileError(), ERROR_FILE_NOT_FOUND);
    // A file object exists even though its file was missing, hence not "#error#".
    EXPECT_EQ(manager.GetText("DLG_OK"), "#Text Not Found#- DLG_OK");
}

TEST_F(TxLangMgrTest, LanguageThatLeavesTheFolderIsRefused) {
    // A file outside the language folder that a crafted language name would reach.
    std::ofstream(root() / "c" / "KVSU_x.lan") << "DLG_OK \"stolen\"\n";
    fs::create_directories(folder_ / "sub");
    std::ofstream(folder_ / "sub" / "KVSU_x.lan") << "DLG_OK \"stolen\"\n";
    // Each name holds a separator, a colon or two dots. ERROR_INVALID_NAME shows that the name
    // check stopped it, since a file that was merely absent would give ERROR_FILE_NOT_FOUND.
    for (const char* id : {"..\\x", "../x", "sub\\x", "sub/x", "C:x", ".."}) {
        CTxLangMgr manager;
        EXPECT_FALSE(manager.Load("KVSU", id, "C:\\Lang")) << id;
        EXPECT_EQ(manager.GetFileError(), ERROR_INVALID_NAME) << id;
        EXPECT_EQ(manager.GetText("DLG_OK"), "#Text Not Found#- DLG_OK") << id;
    }
    CTxLangMgr manager;
    EXPECT_FALSE(manager.Load("..\\KVSU", "DE", "C:\\Lang"));
}

TEST_F(TxLangMgrTest, EnumeratesTheFilesOfTheStringSet) {
    // A valid name from another string set: it must not count, so two files are expected although
    // four slots are free.
    std::ofstream(folder_ / "OTHER_DE.lan") << "LanguageID \"DE\"\n";
    CTxLangMgr manager;
    manager.Load("KVSU", "DE", "C:\\Lang");
    CLangFile files[4];
    int count = 4;
    EXPECT_TRUE(manager.EnumLanguages(files, count));
    ASSERT_EQ(count, 2);
    EXPECT_EQ(files[0].GetLanguageId(), "DE");
    // Name order puts KVSU_DE before KVSU_EN, so the English file is second.
    EXPECT_EQ(files[1].GetLanguageName(), "English");

    // With a single slot the listing must stop after the first file and not write past it.
    int one = 1;
    manager.EnumLanguages(files, one);
    EXPECT_EQ(one, 1);
}

}  // namespace
