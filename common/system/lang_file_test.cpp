/*
 * Exercises the language file parser with single lines, then the lookup over several entries, and
 * last a load that fails. All but the last work on bytes in memory and need no file.
 */
#include "common/system/lang_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/base/error.h"
#include "testing/temp_root.h"

namespace {

TEST(LangFile, EntryGrammar) {
    struct Case {
        const char* name;
        const char* line;
        const char* key;  // nullptr: no entry
        const char* text;
    } cases[] = {
        {"blank separator", "DLG_OK \"OK\"", "DLG_OK", "OK"},
        {"any separator is dropped", "DLG_OK=\"OK\"", "DLG_OK", "OK"},
        {"second blank stays in the key", "DLG_A  \"x\"", "DLG_A ", "x"},
        {"line break escape", "K \"Zeile1\\nZeile2\"", "K", "Zeile1\r\nZeile2"},
        {"inner quotes stay", "K \"a \"b\" c\"", "K", "a \"b\" c"},
        {"trailing blanks and carriage return", "K \"v\"  \r", "K", "v"},
        {"empty text", "K \"\"", "K", ""},
        {"missing closing quote", "K \"open", nullptr, nullptr},
        {"quote first", "\"K\" \"v\"", nullptr, nullptr},
        {"no quote", "K v", nullptr, nullptr},
        {"text of one character", "K \"", nullptr, nullptr},
        {"latin-1 bytes pass through",
         "K \"Schlie\xDF"
         "en\"",
         "K",
         "Schlie\xDF"
         "en"},
    };
    for (const auto& c : cases) {
        // A fresh object for each case keeps the count at 0 or 1, so one entry too many is
        // noticed.
        CLangFile file;
        file.Parse(std::string(c.line) + "\n");
        if (c.key == nullptr) {
            EXPECT_EQ(file.GetCount(), 0u) << c.name;
        } else {
            ASSERT_EQ(file.GetCount(), 1u) << c.name;
            // The lookup needs the exact key, so it also checks how the key was cut, such as the
            // blank kept in "DLG_A ".
            EXPECT_EQ(file.GetText(c.key), c.text) << c.name;
        }
    }
}

TEST(LangFile, LookupIsExactAndFirstEntryWins) {
    CLangFile file;
    // The last line has no line end, which covers the path where the end of the bytes closes an
    // entry.
    file.Parse("LanguageID \"DE\"\r\n\r\nLanguageName \"Deutsch\"\r\nDLG_OK \"OK\"\r\nDLG_OK \"second\"");
    EXPECT_EQ(file.GetText("DLG_OK"), "OK");
    EXPECT_EQ(file.GetText("dlg_ok"), "#Text Not Found#- dlg_ok");
    EXPECT_EQ(file.GetLanguageId(), "DE");
    EXPECT_EQ(file.GetLanguageName(), "Deutsch");
    EXPECT_TRUE(file.IsLoaded());
    file.Clear();
    EXPECT_FALSE(file.IsLoaded());
    EXPECT_EQ(file.GetText("DLG_OK"), "#Text Not Found#- DLG_OK");
}

using LangFileLoadTest = testing_support::TempRootTest;

TEST_F(LangFileLoadTest, MissingFileKeepsItsCause) {
    CLangFile file;
    EXPECT_FALSE(file.Load("C:\\Windows\\System32\\KVSU_XX.lan"));
    EXPECT_EQ(file.GetFileError(), ERROR_FILE_NOT_FOUND);
    // After a failed load the lookup still answers, with the not-found text instead of an error.
    EXPECT_EQ(file.GetText("DLG_OK"), "#Text Not Found#- DLG_OK");
}

}  // namespace
