// Filling the placeholders of a module store's description pages.
#include "devcenter/updates/modstore/mod_store_description_page.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The group is passed only in the case that names it, and the module is null throughout. In the
// HTML case the lone '<' before "b" pairs with the '>' of <MOD_X>, and the final "<LANGID" has no
// '>' at all; both paths must give the text back unchanged.
TEST(ModStoreDescriptionPageTest, StoreAndGroupPlaceholders) {
    CVintaAModuleGroup group;
    group.m_strId = "base";
    // The order is text, file, language id, as the expected string of the group case shows.
    group.m_desc = {"Base modules", "base.htm", "EN"};
    group.m_nModuleCount = 3;
    group.m_nVariant = 1;
    struct Case {
        const char* what;
        const char* page;
        const CVintaAModuleGroup* group;
        const char* expected;
    } cases[] = {
        {"every occurrence", "<LANGID>/<LANGID> in <TEMPDIR>x", nullptr, "EN/EN in C:\\Temp\\x"},
        {"group values", "<GRP_ID>|<GRP_DESC>|<GRP_DESC_FILE>|<GRP_LANG_ID>|<GRP_COUNT>|<GRP_VARIANT>",
         &group, "base|Base modules|base.htm|EN|3|1"},
        {"group placeholders without a group stay", "<GRP_ID>", nullptr, "<GRP_ID>"},
        {"HTML and unknown names stay", "<p>a < b <MOD_X> <LANGID", nullptr, "<p>a < b <MOD_X> <LANGID"},
        {"a stray bracket before a placeholder", "<<LANGID>>", nullptr, "<EN>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FillDescriptionPage(c.page, "EN", "C:\\Temp\\", c.group, nullptr), c.expected);
    }
}

// Checks the module's values first while it is not in the reader, then again after it is marked as
// installed. m_bInReader is not set for the first round, so the expected 0 relies on its default.
TEST(ModStoreDescriptionPageTest, ModulePlaceholders) {
    CVintaAModule module;
    module.m_info.m_nContMask = 0x10;
    module.m_info.m_nId = 0x1001;
    module.m_info.m_nVariant = 2;
    module.m_info.m_nCodeSize = 4096;
    // The low byte 0x12 is split into its hex digits for the version texts, while <MOD_VERSION>
    // shows the whole number as 00000012.
    module.m_info.m_nVersion = 0x12;
    module.m_info.m_nRevision = 7;
    // Text fields that fill their whole size: read within it, never past it.
    std::memset(module.m_info.m_name, 'N', sizeof module.m_info.m_name);
    // The name and date arrays hold 17 and 12 characters, hence the 17 N and 12 D expected below;
    // one more would mean a read past the field.
    std::memset(module.m_info.m_date, 'D', sizeof module.m_info.m_date);
    std::strcpy(module.m_info.m_time, "12:00");
    module.m_nEstDownloadTime = 30;
    module.m_nBinaryLen = 100;
    module.m_strBinary = "a.bin";
    module.m_desc.m_strText = "Module <LANGID>";  // a replaced text is not searched again
    module.m_bForce = TRUE;

    struct Case {
        const char* page;
        std::string expected;
    } cases[] = {
        {"<MOD_ID>/<MOD_VARIANT>/<MOD_CONTENT_MASK>", "00001001/00000002/00000010"},
        {"<MOD_CODE_SIZE> <MOD_VERSION> <MOD_REVISION>", "4096 00000012 00000007"},
        {"<MOD_VERSION_STR> / <MOD_VERSION_STR_2>", "1.2.7 / 1.2 Rev. 7"},
        {"<MOD_DESC>|<MOD_DATE>|<MOD_TIME>", std::string(17, 'N') + "|" + std::string(12, 'D') + "|12:00"},
        {"<MOD_EST_DOWNLOAD_TIME> <MOD_FILE_BIN_LEN> <MOD_FORCE_INSTALL> <MOD_IN_READER>", "30 100 1 0"},
        {"<MOD_FILE_BIN>:<MOD_ITEM_DESC>", "a.bin:Module <LANGID>"},
        {"[<MOD_INST_VERSION_STR>]", "[]"},  // not in the reader
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        EXPECT_EQ(FillDescriptionPage(c.page, "EN", "C:\\Temp\\", nullptr, &module), c.expected);
    }

    // With the flag set the installed version's text is no longer empty: 0x21 and revision 3 give
    // "2.1.3".
    module.m_bInReader = TRUE;
    module.m_instInfo.m_nVersion = 0x21;
    module.m_instInfo.m_nRevision = 3;
    module.m_instInfo.m_nHeapSize = 0xABC;
    // Unlike m_time, m_name needs a cast to be filled as char text; FieldText casts in the same
    // way when reading.
    std::strcpy(reinterpret_cast<char*>(module.m_instInfo.m_name), "old");
    EXPECT_EQ(
        FillDescriptionPage("<MOD_INST_VERSION_STR> <MOD_INST_HEAP_SIZE> <MOD_INST_DESC> <MOD_IN_READER>",
                            "EN", "", nullptr, &module),
        "2.1.3 00000ABC old 1");
}

}  // namespace
