// Reading a module store's version.xml into its settings and records, with stores built in the test.
#include "devcenter/updates/modstore/mod_store_version_xml.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "devcenter/updates/modstore/mod_store_errors.h"
#include "testing/devcenter/transfer_file_builder.h"
#include "devcenter/updates/transfer/transfer_file_header.h"
#include "testing/temp_root.h"

namespace {

CSuVersion Version(const char* text) {
    CSuVersion version;
    version.Parse(text);
    return version;
}

// The parts of a version.xml in the order its authors write them; each test changes what it shows.
struct StoreXml {
    // All settings that ReadSetup asks for are present, and "scripts" stands behind
    // "missing_mod_warning", where the reader's forward search finds it. Inside it the four
    // scripts are in an order other than the one they are read in, which must not matter.
    std::string setup =
        "<requires_su>7.4.0</requires_su><mod_struct>3</mod_struct>"
        "<hw_string>TRX-A TRX-B</hw_string><version>1.0.0</version>"
        "<missing_mod_warning>0</missing_mod_warning>"
        "<scripts><script_init>init.scr</script_init><script_exit>exit.scr</script_exit>"
        "<script_before>before.scr</script_before><script_after>after.scr</script_after></scripts>"
        "<callback_handler>cb.dll</callback_handler><callback_param>p</callback_param>";
    // The first group gives icon and variant; the second leaves both out, so that the default icon
    // is covered. The ids are in lower case, while the modules below name the first one as "BASE".
    std::string groups =
        "<groups>"
        "<group id=\"base\" icon=\"0x0000000A\" variant=\"1\"><desc langid=\"*\">Base</desc></group>"
        "<group id=\"extra\"><desc langid=\"EN\" file=\"extra.htm\">Extras</desc></group>"
        "</groups>";
    // One template with both ways of naming a module: by id and variant, which fits mod_a once
    // ReadAll has given it 0x1001 and 2, and by file name, which fits mod_b.
    std::string templates =
        "<templates><template id=\"std\"><desc langid=\"\">Standard</desc>"
        "<activate_module module_id=\"0x00001001\" module_variant=\"2\"/>"
        "<activate_module fname=\"mod_b\"/></template></templates>";
    // mod_a has everything, with a foreign description before the matching one. mod_b has no
    // description, no scripts and no "force", and puts the signature before the binary; its
    // "exclusive" uses the hex form.
    std::string modules =
        "<modules keyfile=\"key.bin\">"
        "<module group=\"BASE\" fname=\"mod_a\" force=\"1\" exclusive=\"0\">"
        "<desc langid=\"DE\">Modul A</desc><desc langid=\"en\">Module A</desc>"
        "<binary>a.bin</binary><signature>a.sig</signature>"
        "<scripts><script_before>a_pre.scr</script_before><script_after>a_post.scr</script_after>"
        "</scripts></module>"
        "<module group=\"extra\" fname=\"mod_b\" exclusive=\"0x00000001\">"
        "<signature>b.sig</signature><binary>b.bin</binary></module>"
        "</modules>";
    // The sections must be joined in this order, since each stage looks for its section behind the
    // one before; one of the damage cases swaps two of them to show it.
    std::string Text() const { return "<setup>" + setup + groups + templates + modules + "</setup>"; }
};

// Two things depend on these entries: ReadAll derives a module's id from the first letter of its
// binary, and the damaged image below counts on "a.bin" being the third entry.
std::vector<TestTransferEntry> StoreEntries(const std::string& versionXml) {
    return {{"version.xml", versionXml}, {"key.bin", "KEY"}, {"a.bin", "AAAA"}, {"a.sig", "as"},
            {"b.bin", "BBBBBB"},         {"b.sig", "bs"}};
}

class ModStoreVersionXmlTest : public testing_support::TempRootTest {
protected:
    // The folder "c" under the test root stands for drive C:, which is how a file written there is
    // opened as "C:\store.vrnx".
    void SetUp() override { std::filesystem::create_directories(root() / "c"); }

    // The stream is a temporary, so the file is flushed and closed before the container opens it.
    // All calls share the one container, so the key, binary and signature pointers of a reader
    // made from an earlier call must not be used after the next one.
    CTransferFileContainer& Open(const std::vector<TestTransferEntry>& entries) {
        std::ofstream(root() / "c" / "store.vrnx", std::ios::binary) << BuildTransferImage(entries);
        EXPECT_TRUE(store_.Open("C:\\store.vrnx", TRUE));
        return store_;
    }

    // Reads every stage; the code of the first failure, 0 when all stages passed.
    static int ReadAll(CModStoreVersionXml& xml, const char* suite = "7.4.3", const char* hw = "TRX-B") {
        // The stages run in the order the reader needs, and the first exception ends the run. Only
        // CExceptionExt is turned into a code; anything else reaches the test framework as a
        // failure.
        try {
            xml.ReadSetup(Version(suite), hw);
            xml.ReadGroups();
            xml.ReadTemplates();
            xml.ReadKey();
            // Module information comes from the binary: here its first byte stands in for the id.
            xml.ReadModules([](CVintaAModule& m) {
                // "AAAA" gives id 0x1001 and "BBBBBB" gives 0x1002; both get variant 2.
                m.m_info.m_nId = m.m_pBinary[0] == 'A' ? 0x1001 : 0x1002;
                m.m_info.m_nVariant = 2;
            });
            return 0;
        } catch (const CExceptionExt& e) {
            // The text stays from the last failure and is not cleared on success, so it tells
            // something only when the code is not 0.
            lastText_ = e.GetText();
            return e.GetCode();
        }
    }

    CTransferFileContainer store_;
    static inline std::string lastText_;
};

// Reads the default document with language "EN" and checks what each stage left behind. The ASSERT
// lines guard the indexing after them: a failed stage or a list of the wrong size ends the test
// there.
TEST_F(ModStoreVersionXmlTest, ReadsSettingsAndRecordsInFileOrder) {
    CModStoreVersionXml xml(Open(StoreEntries(StoreXml().Text())), "EN");
    ASSERT_EQ(ReadAll(xml), 0) << lastText_;

    EXPECT_EQ(xml.m_requiredSuite.Format(), "7.4.0");
    EXPECT_EQ(xml.m_nStructId, 3u);
    EXPECT_EQ(xml.m_strHwString, "TRX-A TRX-B");
    EXPECT_EQ(xml.m_version.Format(), "1.0.0");
    EXPECT_FALSE(xml.m_bMissingModWarning);
    EXPECT_EQ(xml.m_strScriptInit, "init.scr");
    EXPECT_EQ(xml.m_strScriptBefore, "before.scr");
    EXPECT_EQ(xml.m_strScriptAfter, "after.scr");
    EXPECT_EQ(xml.m_strScriptExit, "exit.scr");
    EXPECT_EQ(xml.m_strCallbackHandler, "cb.dll");
    EXPECT_EQ(xml.m_strCallbackParam, "p");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(xml.m_pKey), xml.m_nKeyLen), "KEY");

    ASSERT_EQ(xml.m_groups.size(), 2u);
    EXPECT_EQ(xml.m_groups[0]->m_strId, "base");
    EXPECT_EQ(xml.m_groups[0]->m_nIcon, 10u);
    EXPECT_EQ(xml.m_groups[0]->m_nVariant, 1u);
    EXPECT_EQ(xml.m_groups[0]->m_desc.m_strText, "Base");
    EXPECT_EQ(xml.m_groups[0]->m_nModuleCount, 1);  // "BASE" names it: ids compare without case
    EXPECT_EQ(xml.m_groups[1]->m_nIcon, 13u);       // missing icon
    EXPECT_EQ(xml.m_groups[1]->m_desc.m_strFile, "extra.htm");
    EXPECT_EQ(xml.m_groups[1]->m_nModuleCount, 1);

    ASSERT_EQ(xml.m_templates.size(), 1u);
    const CVintaATemplate& templ = *xml.m_templates[0];
    EXPECT_EQ(templ.m_strId, "std");
    EXPECT_EQ(templ.m_desc.m_strText, "Standard");
    ASSERT_EQ(templ.m_modules.size(), 2u);
    EXPECT_EQ(templ.m_modules[0].m_nModuleId, 0x1001u);
    EXPECT_EQ(templ.m_modules[0].m_nModuleVariant, 2u);
    EXPECT_EQ(templ.m_modules[1].m_strFileName, "mod_b");

    ASSERT_EQ(xml.m_modules.size(), 2u);
    const CVintaAModule& a = *xml.m_modules[0];
    EXPECT_EQ(a.m_strFileName, "mod_a");
    EXPECT_TRUE(a.m_bForce);
    EXPECT_FALSE(a.m_bExclusive);
    EXPECT_EQ(a.m_desc.m_strText, "Module A");  // "en" matches the store's "EN"
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.m_pBinary), a.m_nBinaryLen), "AAAA");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.m_pSignature), a.m_nSignatureLen), "as");
    EXPECT_EQ(a.m_strScriptBefore, "a_pre.scr");
    EXPECT_EQ(a.m_strScriptAfter, "a_post.scr");
    const CVintaAModule& b = *xml.m_modules[1];
    EXPECT_TRUE(b.m_bExclusive);
    EXPECT_FALSE(b.m_bForce);
    EXPECT_EQ(b.m_nBinaryLen, 6u);  // binary and signature in either order
    EXPECT_TRUE(b.m_desc.m_strText.empty());

    // Comparing addresses shows that the search returns the stored record itself and not a copy.
    EXPECT_EQ(xml.FindModule(0x1002, 2), &b);
    EXPECT_EQ(xml.FindModule(0x1002, 3), nullptr);
    EXPECT_EQ(xml.FindGroup("EXTRA"), xml.m_groups[1].get());
    EXPECT_TRUE(TemplateNamesModule(templ, a));  // by id and variant
    EXPECT_TRUE(TemplateNamesModule(templ, b));  // by file name
}

// Each case replaces only the groups section. The modules of the default document then name groups
// that do not exist, which ReadModules accepts: it counts them nowhere and goes on, so the
// expected code is 0 throughout.
TEST_F(ModStoreVersionXmlTest, NumbersAndDescriptionChoice) {
    struct Case {
        const char* what;
        std::string group;
        DWORD icon;
        std::string desc;
    } cases[] = {
        {"hex icon", "<group id=\"g\" icon=\"0x0000000A\"/>", 10, ""},
        {"decimal icon", "<group id=\"g\" icon=\"10\"/>", 10, ""},
        {"missing icon", "<group id=\"g\"/>", 13, ""},
        {"zero icon", "<group id=\"g\" icon=\"0\"/>", 13, ""},
        {"short 0x text is decimal", "<group id=\"g\" icon=\"0xA\"/>", 13, ""},
        {"star first, own language second",
         "<group id=\"g\"><desc langid=\"*\">any</desc><desc langid=\"EN\">own</desc></group>", 13, "own"},
        {"own language first stops the search",
         "<group id=\"g\"><desc langid=\"en\">own</desc><desc langid=\"*\">any</desc></group>", 13, "own"},
        {"the last of star and empty",
         "<group id=\"g\"><desc langid=\"*\">star</desc><desc langid=\"\">empty</desc>"
         "<desc langid=\"FR\">fr</desc></group>",
         13, "empty"},
        {"other languages only", "<group id=\"g\"><desc langid=\"FR\">fr</desc></group>", 13, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreXml doc;
        doc.groups = "<groups>" + c.group + "</groups>";
        // A new reader for each case, because ReadGroups appends to its list and the size check
        // below expects one group.
        CModStoreVersionXml xml(Open(StoreEntries(doc.Text())), "EN");
        ASSERT_EQ(ReadAll(xml), 0) << lastText_;
        ASSERT_EQ(xml.m_groups.size(), 1u);
        EXPECT_EQ(xml.m_groups[0]->m_nIcon, c.icon);
        EXPECT_EQ(xml.m_groups[0]->m_desc.m_strText, c.desc);
    }
}

// The cases cover the checks of ReadSetup: required suite, hardware string, store version. Code 0
// means the whole document was read, as ReadAll goes on through the other stages. The expected
// text differs by error: the store's path, the version asked for, or the reader's and the store's
// hardware strings.
TEST_F(ModStoreVersionXmlTest, SetupChecks) {
    struct Case {
        const char* what;
        std::string setup;
        const char* suite;
        const char* hw;
        int code;
        std::string text;
    } cases[] = {
        {"store version 0.9.0", "<hw_string>TRX</hw_string><version>0.9.0</version>", "7.4.3", "TRX",
         kErrModStoreBadVersion, "C:\\store.vrnx"},
        {"no store version", "<hw_string>TRX</hw_string>", "7.4.3", "TRX", kErrModStoreBadVersion,
         "C:\\store.vrnx"},
        {"store version 1.0.0", "<version>1.0.0</version>", "7.4.3", "TRX", 0, ""},
        {"suite too old", "<requires_su>7.5.0</requires_su><version>1.0.0</version>", "7.4.3", "TRX",
         kErrModStoreSuTooOld, "7.5.0"},
        {"suite just new enough", "<requires_su>7.4.3</requires_su><version>1.0.0</version>", "7.4.3", "TRX",
         0, ""},
        {"store for other hardware", "<hw_string>TRX-A</hw_string><version>1.0.0</version>", "7.4.3", "TRX-B",
         kErrModStoreWrongHw, "Reader: TRX-B\nStore: TRX-A"},
        {"hardware compared with case", "<hw_string>trx-b</hw_string><version>1.0.0</version>", "7.4.3",
         "TRX-B", kErrModStoreWrongHw, "Reader: TRX-B\nStore: trx-b"},
        {"empty hw_string fits every reader", "<hw_string></hw_string><version>1.0.0</version>", "7.4.3",
         "TRX", 0, ""},
        {"order of the settings is free",
         "<version>2.0.0</version><mod_struct>1</mod_struct><hw_string>TRX</hw_string>", "7.4.3", "TRX", 0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        StoreXml doc;
        // The whole setup is replaced, so a setting that a case does not write is missing, not
        // taken from the default.
        doc.setup = c.setup;
        CModStoreVersionXml xml(Open(StoreEntries(doc.Text())), "EN");
        EXPECT_EQ(ReadAll(xml, c.suite, c.hw), c.code);
        // On success lastText_ may still hold the text of an earlier case.
        if (c.code != 0) {
            EXPECT_EQ(lastText_, c.text);
        }
    }
}

TEST_F(ModStoreVersionXmlTest, DamagedStoresFailWithTheirCode) {
    // Builds the text of a fresh default document after one change, so no case sees another's
    // damage.
    auto with = [](auto change) {
        StoreXml doc;
        change(doc);
        return doc.Text();
    };
    // Entry records of a fixed size follow the file header, so two record sizes lead to the third.
    // XOR with 1 flips one bit and so is sure to change the byte. The store still opens; the
    // damage shows when "a.bin" is read.
    std::string badBinary = BuildTransferImage(StoreEntries(StoreXml().Text()));
    // Damage the check value of "a.bin" (the third entry).
    badBinary[kTransferFileHeaderSize + 2 * kTransferFileEntrySize + 272] ^= 1;
    struct Case {
        const char* what;
        std::vector<TestTransferEntry> entries;
        // When not empty, this ready-made image is written and the entries are ignored.
        std::string image;
        int code;
    } cases[] = {
        {"no version.xml", {{"key.bin", "KEY"}}, "", kErrModStoreNoVersionXml},
        {"version.xml empty", {{"version.xml", ""}}, "", kErrModStoreNoVersionXml},
        {"not XML", StoreEntries("<setup><version>1.0.0"), "", kErrModStoreNoSetup},
        {"other root", StoreEntries("<install/>"), "", kErrModStoreNoSetup},
        {"no groups", StoreEntries(with([](StoreXml& d) { d.groups.clear(); })), "", kErrModStoreNoGroups},
        {"group without id",
         StoreEntries(with([](StoreXml& d) { d.groups = "<groups><group icon=\"1\"/></groups>"; })), "",
         kErrModStoreNoGroupId},
        {"no templates", StoreEntries(with([](StoreXml& d) { d.templates.clear(); })), "",
         kErrModStoreNoTemplates},
        {"templates before groups are not found",
         StoreEntries(with([](StoreXml& d) { std::swap(d.groups, d.templates); })), "",
         kErrModStoreNoTemplates},
        {"no modules", StoreEntries(with([](StoreXml& d) { d.modules.clear(); })), "", kErrModStoreNoModules},
        {"key entry missing", {{"version.xml", StoreXml().Text()}, {"a.bin", "A"}}, "", kErrModStoreNoKey},
        {"no keyfile attribute",
         StoreEntries(with([](StoreXml& d) { d.modules = "<modules><module/></modules>"; })), "",
         kErrModStoreNoKey},
        {"binary entry missing",
         {{"version.xml", StoreXml().Text()}, {"key.bin", "K"}, {"a.sig", "s"}},
         "",
         kErrModStoreNoBinary},
        {"binary damaged", {}, badBinary, kErrModStoreNoBinary},
        {"module without binary element", StoreEntries(with([](StoreXml& d) {
             // The key is present, so the run gets as far as the module; its empty binary name is
             // refused by ReadEntry.
             d.modules =
                 "<modules keyfile=\"key.bin\"><module><signature>a.sig</signature></module></modules>";
         })),
         "", kErrModStoreNoBinary},
        {"signature entry missing",
         {{"version.xml", StoreXml().Text()}, {"key.bin", "K"}, {"a.bin", "A"}},
         "",
         kErrModStoreNoSignature},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(root() / "c" / "store.vrnx", std::ios::binary)
            << (c.image.empty() ? BuildTransferImage(c.entries) : c.image);
        ASSERT_TRUE(store_.Open("C:\\store.vrnx", TRUE));
        CModStoreVersionXml xml(store_, "EN");
        EXPECT_EQ(ReadAll(xml), c.code);
        // Holds for cases that end in an exception as well, because ReadEntry puts the mode back
        // before its caller raises.
        EXPECT_TRUE(store_.GetThrowOnError());  // the store's own mode is kept
    }
}

TEST_F(ModStoreVersionXmlTest, ScriptsAreFoundOnlyAfterTheElementReadLast) {
    // The top-level scripts come before missing_mod_warning: the forward search does not see them.
    StoreXml doc;
    doc.setup =
        "<version>1.0.0</version><scripts><script_init>i</script_init></scripts>"
        "<missing_mod_warning>1</missing_mod_warning>";
    CModStoreVersionXml xml(Open(StoreEntries(doc.Text())), "EN");
    ASSERT_EQ(ReadAll(xml), 0) << lastText_;
    EXPECT_TRUE(xml.m_strScriptInit.empty());
    EXPECT_TRUE(xml.m_bMissingModWarning);

    // Without missing_mod_warning they are found wherever they stand.
    doc.setup = "<scripts><script_init>i</script_init></scripts><version>1.0.0</version>";
    // Open replaces the store that the first reader refers to, so all checks on that reader come
    // before this line.
    CModStoreVersionXml xml2(Open(StoreEntries(doc.Text())), "EN");
    ASSERT_EQ(ReadAll(xml2), 0) << lastText_;
    EXPECT_EQ(xml2.m_strScriptInit, "i");
}

TEST(VintaAModuleRecordsTest, OwnedBinaryIsACopy) {
    CVintaAModule module;
    EXPECT_FALSE(module.OwnsBytes());
    std::vector<BYTE> bytes = {1, 2, 3};
    module.OwnBinary(bytes.data(), 3);
    // Changing the source after the call tells a copy from a stored pointer: the module must still
    // show 1, not 9.
    bytes[0] = 9;
    EXPECT_TRUE(module.OwnsBytes());
    ASSERT_EQ(module.m_nBinaryLen, 3u);
    EXPECT_EQ(module.m_pBinary[0], 1);
}

}  // namespace
