// The fixed-size module-store records, the store file kinds and the choice of a single store
// inside a multiple store.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/data/mem_block_crypt.h"
#include "common/system/edition_data_mgr.h"
#include "devcenter/updates/modstore/mod_store_errors.h"
#include "devcenter/updates/modstore/module_store_info_file.h"
#include "devcenter/updates/modstore/module_store_record.h"
#include "testing/devcenter/transfer_file_builder.h"
#include "devcenter/updates/modstore/vinta_a_modul_store_file.h"
#include "testing/temp_root.h"

namespace {

CSuVersion Version(const char* text) {
    CSuVersion version;
    version.Parse(text);
    return version;
}

// The struct id 0x01020304 has to come out as 04 03 02 01 behind the four version bytes, and the
// time 0xA0B0C0D0 as D0 C0 B0 A0. Distinct bytes in each field make a swapped order or a shifted
// offset show up.
TEST(ModuleStoreRecordTest, ByteLayoutRoundTripsAndShortInputIsRefused) {
    const auto record = ModuleStoreRecord::FromVersion(Version("1.2.3.4"), 0x01020304, 0xA0B0C0D0);
    const auto bytes = record.ToBytes();
    const std::array<BYTE, 12> expected = {1, 2, 3, 4, 0x04, 0x03, 0x02, 0x01, 0xD0, 0xC0, 0xB0, 0xA0};
    EXPECT_EQ(bytes, expected);

    ModuleStoreRecord back;
    ASSERT_TRUE(back.FromBytes(bytes.data(), bytes.size()));
    EXPECT_EQ(back.ToBytes(), expected);
    EXPECT_EQ(back.GetVersion().Format(), "1.2.3 SP 4");

    // The refused calls start from a filled copy, so a FromBytes that wrote a field before
    // checking its input would be caught. Eleven bytes is one short of the record; the null
    // pointer comes with a sufficient count, so the two conditions are tested apart.
    ModuleStoreRecord untouched = record;
    EXPECT_FALSE(untouched.FromBytes(bytes.data(), 11));
    EXPECT_FALSE(untouched.FromBytes(nullptr, 12));
    EXPECT_EQ(untouched.ToBytes(), expected);

    // The store-information object keeps the record at the start of its description field.
    kv_ModuleInfo module;
    // Only the first 12 bytes of the field are written. FromModuleInfo passes the size of the
    // whole field, and what follows the record is ignored.
    std::copy(bytes.begin(), bytes.end(), module.m_name);
    ModuleStoreRecord fromModule;
    ASSERT_TRUE(fromModule.FromModuleInfo(module));
    EXPECT_EQ(fromModule.ToBytes(), expected);
}

class ModuleStoreFilesTest : public testing_support::TempRootTest {
protected:
    // The tests write through the host folder root()/c/stores and give the tested code the Windows
    // name C:\stores, so both names have to lead to the same folder.
    void SetUp() override { std::filesystem::create_directories(root() / "c" / "stores"); }

    // Returns the Windows name of the file just written, so a call can be passed straight to Open.
    // An existing file of that name is replaced, which lets the table tests reuse one name for
    // each case.
    std::string Write(const std::string& name, const std::string& bytes) {
        std::ofstream(root() / "c" / "stores" / name, std::ios::binary) << bytes;
        return "C:\\stores\\" + name;
    }
    // A file that can't be opened reads as an empty string, so a missing file shows up in the
    // caller's size check.
    std::string Read(const std::string& name) {
        std::ifstream in(root() / "c" / "stores" / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(ModuleStoreFilesTest, InfoBlockHasItsFixedLayoutAndCrc) {
    const std::string path = "C:\\stores\\modstore.bin";
    Write("modstore.bin", std::string(400, 'x'));  // an older, longer file is replaced whole
    ASSERT_TRUE(CreateModuleStoreInfoFile(Version("1.2.3"), 2, path));
    const std::string file = Read("modstore.bin");
    ASSERT_EQ(file.size(), 258u);
    const auto at = [&](std::size_t i) { return static_cast<BYTE>(file[i]); };
    // Bytes 0 to 23: the dword 256 as 00 01 00 00, eight zero bytes, then from byte 12 the dwords
    // 0x1077AA01, 1 and 2, low byte first.
    const BYTE head[] = {0x00, 0x01, 0,    0,    0, 0, 0, 0, 0, 0, 0, 0,
                         0x01, 0xAA, 0x77, 0x10, 1, 0, 0, 0, 2, 0, 0, 0};
    for (std::size_t i = 0; i < sizeof head; ++i) EXPECT_EQ(at(i), head[i]) << "byte " << i;
    // The record at byte 56: version 1.2.3 with a fourth number of 0, struct id 2, and an update
    // time of 0.
    const BYTE record[] = {1, 2, 3, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < sizeof record; ++i) EXPECT_EQ(at(56 + i), record[i]) << "byte " << 56 + i;
    // The two gaps around the record are checked as well, so a field written at a wrong offset
    // fails here even when the expected places are right.
    for (std::size_t i = 24; i < 56; ++i) EXPECT_EQ(at(i), 0) << "byte " << i;
    for (std::size_t i = 68; i < 256; ++i) EXPECT_EQ(at(i), 0) << "byte " << i;
    // The CRC runs over bytes 12 to 255, 244 in all. It is recomputed with the same CalcCrc16, so
    // this proves the range and the byte order of the stored value, not the CRC algorithm itself.
    const WORD crc = CalcCrc16(reinterpret_cast<const BYTE*>(file.data()) + 12, 244);
    EXPECT_EQ(at(256), crc & 0xFF);
    EXPECT_EQ(at(257), crc >> 8);

    EXPECT_FALSE(CreateModuleStoreInfoFile(Version("1.2.3"), 2, "C:\\missing\\folder\\modstore.bin"));
}

TEST_F(ModuleStoreFilesTest, LocalStorePathFromTheFirstThreeCharacters) {
    const std::string dataDir = CEditionDataMgr::GetEditionData().m_strDataDir;
    const struct {
        const char* hw;
        const char* name;
    } cases[] = {{"XYZ-2000", "ctf_xyz.vrnx"}, {"Ab", "ctf_ab.vrnx"}, {"", "ctf_.vrnx"}};
    // Three characters are taken and put in lower case: XYZ-2000 gives xyz. A shorter string is
    // used as far as it goes, and an empty one still yields a file name.
    for (const auto& c : cases) EXPECT_EQ(GetLocalModStorePath(c.hw), dataDir + "\\" + c.name) << c.hw;
}

TEST_F(ModuleStoreFilesTest, KindComesFromTheIndexEntries) {
    // Entry names are written in mixed case on purpose: Version.xml and CONTENT.XML have to be
    // found without regard to case.
    struct Case {
        const char* what;
        std::vector<TestTransferEntry> entries;
        int kind;
    } cases[] = {
        {"version.xml only", {{"Version.xml", "<setup/>"}}, CVintaAModulStoreFile::kSingleStore},
        {"content.xml only", {{"content.xml", "<content/>"}}, CVintaAModulStoreFile::kMultipleStore},
        {"both: content.xml wins",
         {{"version.xml", "<setup/>"}, {"CONTENT.XML", "<content/>"}},
         CVintaAModulStoreFile::kMultipleStore},
        {"neither", {{"other.bin", "x"}}, CVintaAModulStoreFile::kUnknownStore},
        {"empty entries count as absent",
         {{"version.xml", ""}, {"content.xml", ""}},
         CVintaAModulStoreFile::kUnknownStore},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CVintaAModulStoreFile store;
        // A new object has no kind until Open has succeeded; this is checked before each Open so
        // that the later value can only come from the file.
        EXPECT_EQ(store.GetKind(), CVintaAModulStoreFile::kUnknownStore);
        EXPECT_EQ(store.Open(Write("kind.vrnx", BuildTransferImage(c.entries))), c.kind);
        EXPECT_EQ(store.GetKind(), c.kind);
    }
}

TEST_F(ModuleStoreFilesTest, UnopenableFileIs10303WithThePath) {
    for (const std::string& path :
         {std::string("C:\\stores\\missing.vrnx"), Write("junk.vrnx", "not a store")}) {
        CVintaAModulStoreFile store;
        try {
            store.Open(path);
            // Reached only when Open returns normally, which would otherwise let the test pass
            // without any check.
            ADD_FAILURE() << path;
        } catch (const CExceptionExt& e) {
            EXPECT_EQ(e.GetCode(), kErrModStoreOpen);
            EXPECT_EQ(e.GetText(), path);
        }
        EXPECT_EQ(store.GetKind(), CVintaAModulStoreFile::kUnknownStore);
    }
}

// The marker lands in the store's hardware string, so a test can tell by content which of several
// stores was opened.
std::string SingleStore(const std::string& marker) {
    return BuildTransferImage({{"version.xml", "<setup><hw_string>" + marker + "</hw_string></setup>"}});
}

std::string Content(const std::string& modstores) { return "<content>" + modstores + "</content>"; }

// Turns the outcome into a number, 0 for opened and the exception's code otherwise, so success and
// failure compare alike. An exception of another type passes through and fails the test.
int OpenForHardware(CVintaAModulStoreFile& multiple, const std::string& hw, CTransferFileContainer& target) {
    try {
        multiple.OpenStoreForHardware(hw, target);
        return 0;
    } catch (const CExceptionExt& e) {
        return e.GetCode();
    }
}

// Gives the whole text of version.xml, not just the hardware string, and an empty text when the
// entry can't be read. Callers therefore search for the marker with its brackets, such as >B<.
std::string HwStringOf(CTransferFileContainer& store) {
    const BYTE* data = nullptr;
    DWORD size = 0;
    if (!store.ReadFile("version.xml", &data, size)) return {};
    return std::string(reinterpret_cast<const char*>(data), size);
}

// Two entries carry TRX-B. The first in document order has to win, so the store behind the second
// one is marked "never".
TEST_F(ModuleStoreFilesTest, MultipleStoreOpensTheFirstStoreForTheHardware) {
    const std::string path =
        Write("multi.vrnx",
              BuildTransferImage(
                  {{"content.xml",
                    Content("<modstore hwid=\"TRX-A\">a.vrnx</modstore>"
                            "<modstore hwid=\"TRX-B\" localfile=\"b_local.vrnx\">sub\\b.vrnx</modstore>"
                            "<modstore hwid=\"TRX-B\">second.vrnx</modstore>")},
                   {"a.vrnx", SingleStore("A")},
                   {"sub\\b.vrnx", SingleStore("B")},
                   {"second.vrnx", SingleStore("never")}}));
    CVintaAModulStoreFile multiple;
    ASSERT_EQ(multiple.Open(path), CVintaAModulStoreFile::kMultipleStore);

    // The second modstore matches; no separate file: the entry is extracted to the temporary folder.
    CTransferFileContainer target;
    ASSERT_EQ(OpenForHardware(multiple, "TRX-B", target), 0);
    // The temporary folder's name already ends in a separator, and the entry keeps its subfolder
    // below it.
    EXPECT_EQ(target.GetFileName(), CEditionDataMgr::GetEditionData().m_strTempDir + "sub\\b.vrnx");
    EXPECT_NE(HwStringOf(target).find(">B<"), std::string::npos);

    // With the separate file beside the multiple store, that file is opened instead.
    Write("b_local.vrnx", SingleStore("LOCAL"));
    // The target still holds the store extracted above, so this call also shows that an open
    // container is replaced.
    ASSERT_EQ(OpenForHardware(multiple, "TRX-B", target), 0);
    EXPECT_EQ(target.GetFileName(), "C:\\stores\\b_local.vrnx");
    EXPECT_NE(HwStringOf(target).find(">LOCAL<"), std::string::npos);

    // The hardware string is compared with its case.
    EXPECT_EQ(OpenForHardware(multiple, "trx-a", target), kErrModStoreNoStoreForHw);
}

TEST_F(ModuleStoreFilesTest, MultipleStoreFailures) {
    struct Case {
        const char* what;
        std::vector<TestTransferEntry> entries;
        // In the two cases with a name outside the temporary folder the image does contain such an
        // entry, so the refusal comes from the name and not from a missing entry.
        int code;
    } cases[] = {
        {"not a multiple store", {{"version.xml", "<setup/>"}}, kErrModStoreNotMultiple},
        {"no root", {{"content.xml", "<index/>"}}, kErrModStoreNoSetup},
        {"content.xml not XML", {{"content.xml", "modstore"}}, kErrModStoreNoSetup},
        {"no store for the hardware",
         {{"content.xml", Content("<modstore hwid=\"X\">a</modstore>")}},
         kErrModStoreNoStoreForHw},
        {"named entry missing",
         {{"content.xml", Content("<modstore hwid=\"HW\">gone.vrnx</modstore>")}},
         kErrModStoreNotExtracted},
        {"entry name leaves the temporary folder",
         {{"content.xml", Content("<modstore hwid=\"HW\">..\\evil.vrnx</modstore>")}, {"..\\evil.vrnx", "x"}},
         kErrModStoreNotExtracted},
        {"absolute entry name",
         {{"content.xml", Content("<modstore hwid=\"HW\">C:\\evil.vrnx</modstore>")}, {"C:\\evil.vrnx", "x"}},
         kErrModStoreNotExtracted},
        {"extracted entry is no transfer file",
         {{"content.xml", Content("<modstore hwid=\"HW\">bad.vrnx</modstore>")}, {"bad.vrnx", "garbage"}},
         kErrModStoreOpen},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CVintaAModulStoreFile multiple;
        multiple.Open(Write("multi.vrnx", BuildTransferImage(c.entries)));
        CTransferFileContainer target;
        EXPECT_EQ(OpenForHardware(multiple, "HW", target), c.code);
        // In throw mode IsOpen raises for a closed container. With the mode off it answers FALSE,
        // which is what has to be checked here.
        target.SetThrowOnError(FALSE);
        EXPECT_FALSE(target.IsOpen());
    }
    // C:\evil.vrnx of the absolute case would be this file, so its absence shows that nothing was
    // extracted there.
    EXPECT_FALSE(std::filesystem::exists(root() / "c" / "evil.vrnx"));
}

TEST_F(ModuleStoreFilesTest, LocalFileNameOutsideTheFolderIsNotFollowed) {
    // A store file outside the multiple store's folder exists, but the name that points at it is
    // refused and the entry is extracted instead.
    std::ofstream(root() / "c" / "outside.vrnx", std::ios::binary) << SingleStore("OUTSIDE");
    CVintaAModulStoreFile multiple;
    multiple.Open(Write(
        "multi.vrnx",
        BuildTransferImage({{"content.xml", Content("<modstore hwid=\"HW\" "
                                                    "localfile=\"..\\outside.vrnx\">in.vrnx</modstore>")},
                            {"in.vrnx", SingleStore("INSIDE")}})));
    CTransferFileContainer target;
    // The refused local name is no error of its own: the call still succeeds, and the marker below
    // tells which store was taken.
    ASSERT_EQ(OpenForHardware(multiple, "HW", target), 0);
    EXPECT_NE(HwStringOf(target).find(">INSIDE<"), std::string::npos);
}

}  // namespace
