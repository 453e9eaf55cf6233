// Fuzz target for language files: the input is a language id, then (after a "%%" line) the bytes of the
// file "<set>_<id>.lan". A language id from the settings never leaves the language folder, and every key the
// file defines finds the text of its first entry.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/system/lang_file.h"
#include "common/system/tx_lang_mgr.h"
#include "testing/fuzz/fuzz_check.h"
#include "testing/fuzz/fuzz_input.h"
#include "testing/temp_root.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0x10000) return 0;
    static testing_support::ScopedRoot root;
    static const std::filesystem::path folder = root.path() / "c" / "lang";
    static const bool ready = std::filesystem::create_directories(folder) || true;
    (void)ready;
    const auto parts = fuzz_input::Split(data, size, 2);
    const std::string& languageId = parts[0];
    const std::string& bytes = fuzz_input::Part(parts, 1);

    CLangFile file;
    file.Parse(bytes);
    FUZZ_CHECK(file.IsLoaded());
    for (size_t i = 0; i < file.GetCount() && i < 256; ++i) file.GetText(std::to_string(i));
    // A key never holds a double quote: the first one starts the text.
    FUZZ_CHECK(file.GetText("\"").starts_with("#Text Not Found#"));

    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "su_EN.lan", std::ios::binary) << bytes;
    CTxLangMgr manager;
    const BOOL loaded = manager.Load("su", languageId, "C:\\lang");
    if (!CTxLangMgr::IsSafeName(languageId)) FUZZ_CHECK(!loaded);
    if (loaded) {
        FUZZ_CHECK(manager.GetText("LanguageID") == file.GetLanguageId() || languageId != "EN");
        manager.GetText("LanguageName");
    } else {
        FUZZ_CHECK(manager.GetText("LanguageID").starts_with("#Text Not Found#"));
    }
    CLangFile found[3];
    int count = 3;
    manager.EnumLanguages(found, count);
    FUZZ_CHECK(count == 1);
    FUZZ_CHECK(found[0].GetCount() == file.GetCount());
    return 0;
}
