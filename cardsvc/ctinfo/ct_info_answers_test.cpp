/*
 * Checks the large control answers by sending requests through the dispatcher and walking the
 * returned XML, with element names, order and nesting compared literally. The fixture prepares one
 * connected reader's record with byte blocks filled at the offsets the answers read, and tests
 * alter that record or the registry before they ask. The process tests fork children that block on
 * a pipe, so that they surely exist while the list is taken, and are released and waited for
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cardsvc/ctinfo/ct_info_mgr.h"
#include "cardsvc/ctinfo/simple_process_api.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/xml_file.h"
#include "common/system/registry_values.h"
#include "platform/base/library.h"
#include "platform/client/processes/process.h"
#include "testing/cardsvc/reader_table_fixture.h"
#include "testing/child_wait.h"

namespace {

using registry_values::Root;

constexpr const char* kKey = CReaderPortMgr::kProductKey;

// Names come back in document order with repeats kept, which lets a test prove the order of the
// elements and the double MOD_STATE. The reset makes the result independent of earlier child
// searches.
std::vector<std::string> ChildNames(CXmlFile& doc) {
    std::vector<std::string> names;
    doc.ResetChildPos();
    while (doc.FindChildElem()) names.push_back(doc.GetChildTagName());
    return names;
}

// The counterpart of Le32 in the answers: 0x0A0B is stored as 0B 0A 00 00. The block must already
// be long enough.
void PutLe32(CMemBlock& block, DWORD offset, DWORD value) {
    for (int i = 0; i < 4; ++i) block.SetAt(offset + i, static_cast<BYTE>(value >> (8 * i)));
}

// No zero byte is written after the text. The text ends where the block's zero fill resumes, so
// the tests start from Zeros.
void PutText(CMemBlock& block, DWORD offset, const std::string& text) {
    for (std::size_t i = 0; i < text.size(); ++i) block.SetAt(offset + static_cast<DWORD>(i), static_cast<BYTE>(text[i]));
}

// Gives a block of exactly the stated length, which matters because the answers compare lengths.
// Fields a test does not set then read as 0 or as an empty text.
CMemBlock Zeros(DWORD size) {
    CMemBlock block(size);
    block.SetLength(size);
    block.Fill(0);
    return block;
}

// Readers 2 (TRX platform, connected), 3 (not connected), 4 (no reader line).
class CtInfoAnswersTest : public ReaderTableTest {
protected:
    void SetUp() override {
        StartReaders({2, 3, 4});
        ReaderListRecord& record = open_.record;
        record.m_nConnectionState = 2;
        // Class 6 selects the TRX tail of the record; later tests switch this reader to 5 or 2 to
        // reach the other two.
        record.m_nModelClass = 6;
        record.m_sReaderIdText = "KV TRX 700";
        record.m_sHardwareTag = "TRX";
        record.m_atr.AssignHex("3B 88 80 01");
        record.m_firmwareVersion.Parse("1.2.3 SP 4");
        record.m_nBuzzer = 5;
        // Deliberately wider than 32 bits, so that the test sees the cut to the low half: the
        // answer holds 2.
        record.m_stamps[0] = 0x1'0000'0002ull;
        record.m_pcscReaders = {{"VRNX Readers", "VARNOX USB 0"}, {"SCard$DefaultReaders", "VARNOX USB 0"}};
        record.m_readerInfo = Zeros(756);
        PutLe32(record.m_readerInfo, 8, 0x0A0B);
        // Sixteen characters from 36 reach to 51, so the last five lie in the vendor field that
        // starts at 47. The serial number must still end after "A".
        PutText(record.m_readerInfo, 36, "0123456789ABCDEF");  // runs past its 11 bytes
        PutText(record.m_readerInfo, 620, "TRX-HW");
        PutLe32(record.m_readerInfo, 748, 77);
        record.m_readerInfo.SetAt(753, 9);
        record.m_moduleStoreState.AssignHex("01 02");
        record.m_moduleStoreInfo = Zeros(2 * 84);
        // Only the second entry, which starts at byte 84, gets values. A wrong stride between
        // entries would therefore show in the ID and date of module 1.
        PutText(record.m_moduleStoreInfo, 84 + 65, "2024-01-02");
        PutLe32(record.m_moduleStoreInfo, 84 + 12, 42);
        threads_.FindContextByReaderId(2)->SetCtApiClient(1234, 56, "banking");
        threads_.FindContextByReaderId(2)->m_nLostCtApiClients = 1;
        registry_values::WriteText(Root::Machine, kKey, "SID", "00FF");
    }
    // Takes the text by value because the dispatcher replaces the request in it with the answer.
    // The returned document stands on its root element, so tag and attributes can be read
    // directly. The checks are EXPECT because the ASSERT macros return without a value and cannot
    // be used in a function that returns a document.
    CXmlFile Answer(const char* name, std::string text, DWORD expected = 0) {
        EXPECT_EQ(info_.Dispatch(name, text), expected) << name;
        CXmlFile doc(text);
        doc.ResetPos();
        EXPECT_TRUE(doc.FindElem()) << text;
        return doc;
    }
    std::vector<std::string> ReaderIds(CXmlFile& doc) {
        std::vector<std::string> ids;
        doc.ResetChildPos();
        while (doc.FindChildElem("READER")) ids.push_back(doc.GetChildAttrib("ID"));
        return ids;
    }

    testing_support::FakeReaderAccess& trx_ = open_;
};

TEST_F(CtInfoAnswersTest, TheShortListNamesConnectedAndSuspendedReadersOnly) {
    CXmlFile doc = Answer("GET_CONNECTED_READERS", "");
    EXPECT_EQ(doc.GetTagName(), "CONNECTED_READERS");
    // TC counts the reader threads, so it is 3 although a single reader is listed.
    EXPECT_EQ(doc.GetAttrib("TC"), "3");
    EXPECT_EQ(doc.GetAttrib("SID"), "00FF");
    EXPECT_EQ(doc.GetAttrib("PNP"), std::to_string(ReaderChangeCounter().load()));
    EXPECT_EQ(ReaderIds(doc), std::vector<std::string>{"2"});
    doc.ResetChildPos();
    ASSERT_TRUE(doc.FindChildElem("READER"));
    // In the short list a READER has its ID attribute and no children.
    doc.IntoElem();
    EXPECT_EQ(ChildNames(doc), std::vector<std::string>{});

    threads_.FindContextByReaderId(4)->m_bSuspended = TRUE;
    // 51 acts as eReaderTypeNone: readers 2 and 4 are both listed though neither has that ID.
    // Reader 4 is there only because it is now suspended, and reader 3 stays out.
    CXmlFile suspended = Answer("GET_CONNECTED_READERS", "<PARAMETER><READER_TYPE>51</READER_TYPE></PARAMETER>");
    EXPECT_EQ(ReaderIds(suspended), (std::vector<std::string>{"2", "4"}));
    // A reader that is neither connected nor suspended: the root alone.
    CXmlFile none = Answer("GET_CONNECTED_READERS", "<PARAMETER><READER_TYPE>3</READER_TYPE></PARAMETER>");
    EXPECT_EQ(ChildNames(none), std::vector<std::string>{});
    // The short form: PNP alone.
    CXmlFile pnp = Answer("GET_PNP_ID", "");
    EXPECT_EQ(pnp.GetTagName(), "CONNECTED_READERS");
    EXPECT_EQ(pnp.GetAttrib("PNP"), std::to_string(ReaderChangeCounter().load()));
    // An attribute that is absent reads as an empty text, which shows that the short form carries
    // no TC.
    EXPECT_EQ(pnp.GetAttrib("TC"), "");
    EXPECT_EQ(ChildNames(pnp), std::vector<std::string>{});
}

TEST_F(CtInfoAnswersTest, TheFullRecordOfATrxReaderInOrder) {
    // -1 asks for full records of all readers, yet only reader 2 is connected, and so only it
    // appears.
    CXmlFile doc = Answer("GET_CONNECTED_READERS", "<PARAMETER><READER_TYPE>-1</READER_TYPE></PARAMETER>");
    EXPECT_EQ(ReaderIds(doc), std::vector<std::string>{"2"});
    EXPECT_TRUE(trx_.Has("QueryReaderOptions"));
    doc.ResetChildPos();
    ASSERT_TRUE(doc.FindChildElem("READER"));
    doc.IntoElem();
    // The whole sequence is compared, so an element that is added, dropped or moved in the answer
    // fails here. It must change together with the code that parses the answer.
    const std::vector<std::string> expected = {
        "READER_TYPE", "READER_ID", "READER_VERSION", "READER_NAME", "READER_ID_RAW", "READER_HW", "READER_HW_ID",
        "DISPLAY_CONTRAST_SUPPORTED", "READER_PT_ID", "CONNECTED", "PCSC_DEV", "PCSC_SLOT", "CARD_STATUS", "CARD_ATR",
        "PCSC_ACTIVE", "CTAPI_PID", "CTAPI_TID", "CTAPI_APP", "ACTIVATION_ID", "CHECK_STATUS_INTERVAL",
        "VERSION_FIRMWARE", "VERSION_DRIVER", "BUZZER", "DISPLAY_TIMEOUT", "TIMESTAMP_CTAPI_MGR", "TIMESTAMP_CARD_MGR",
        "TIMESTAMP_REQUEST_MGR", "INV_CTAPI_OBJ", "PCSC_READERS", "TRX_OBJ_SIZE", "TRX_CONTENT_MASK", "TRX_PID",
        "TRX_HW_MASK", "TRX_VERSION", "TRX_HW_VERSION", "TRX_FLASH_SIZE", "TRX_HEAP_SIZE", "TRX_KEY", "TRX_SERNUM",
        "TRX_VENDOR", "TRX_PRODUCT_STR", "TRX_PRODUCT_DATE", "TRX_PRODUCT_TIME", "TRX_TEST_DATE", "TRX_TEST_TIME",
        "TRX_COMMISSION_DATE", "TRX_COMMISSION_TIME", "TRX_COM_STR", "TRX_PORT_ID", "TRX_IFD_BRIDGE", "TRX_HW_STR",
        "TRX_SECODER_INFO", "TRX_MOD_STORE_INFO", "MODULES"};
    EXPECT_EQ(ChildNames(doc), expected);
    EXPECT_EQ(doc.GetChildInt("READER_TYPE"), 2);
    // Byte blocks are written as hex pairs with a space after each one, including the last, hence
    // the space at the end.
    EXPECT_EQ(doc.GetChildText("CARD_ATR"), "3B 88 80 01 ");
    EXPECT_EQ(doc.GetChildText("VERSION_FIRMWARE"), "1.2.3 SP 4");
    EXPECT_EQ(doc.GetChildInt("CTAPI_PID"), 1234);
    EXPECT_EQ(doc.GetChildText("CTAPI_APP"), "banking");
    EXPECT_EQ(doc.GetChildInt("INV_CTAPI_OBJ"), 1);
    EXPECT_EQ(doc.GetChildInt("TIMESTAMP_CTAPI_MGR"), 2);
    EXPECT_EQ(doc.GetChildInt("TRX_PID"), 0x0A0B);
    EXPECT_EQ(doc.GetChildText("TRX_SERNUM"), "0123456789A");
    EXPECT_EQ(doc.GetChildText("TRX_HW_STR"), "TRX-HW");
    EXPECT_EQ(doc.GetChildText("TRX_MOD_STORE_INFO"), "01 02 ");
    doc.ResetChildPos();
    ASSERT_TRUE(doc.FindChildElem("PCSC_READERS"));
    doc.IntoElem();
    ASSERT_TRUE(doc.FindChildElem("PCSC_READER"));
    EXPECT_EQ(doc.GetChildAttrib("GROUP"), "VRNX Readers");
    EXPECT_EQ(doc.GetChildAttrib("READER"), "VARNOX USB 0");
    EXPECT_EQ(ChildNames(doc).size(), 2u);
    // Steps back to the READER level, as TRX_SECODER_INFO is a sibling of PCSC_READERS.
    doc.OutOfElem();
    ASSERT_TRUE(doc.FindChildElem("TRX_SECODER_INFO"));
    doc.IntoElem();
    EXPECT_EQ(ChildNames(doc),
              (std::vector<std::string>{"TRX_SECODER_FMOD_ID", "TRX_SECODER_FMOD_REV", "TRX_SECODER_FMOD_VER"}));
    EXPECT_EQ(doc.GetChildInt("TRX_SECODER_FMOD_ID"), 77);
    EXPECT_EQ(doc.GetChildInt("TRX_SECODER_FMOD_VER"), 9);
    doc.OutOfElem();
    ASSERT_TRUE(doc.FindChildElem("MODULES"));
    doc.IntoElem();
    EXPECT_EQ(ChildNames(doc), (std::vector<std::string>{"MODULE", "MODULE"}));
    doc.ResetChildPos();
    // Two searches in a row move to the second MODULE, the one the fixture filled.
    doc.FindChildElem("MODULE");
    doc.FindChildElem("MODULE");
    EXPECT_EQ(doc.GetChildAttrib("ID"), "1");
    doc.IntoElem();
    EXPECT_EQ(ChildNames(doc),
              (std::vector<std::string>{"MOD_OBJ_SIZE", "MOD_NAME", "MOD_STATE", "MOD_CONT_MASK", "MOD_ID", "MOD_VARIANT",
                                        "MOD_BASE_ADR", "MOD_CODE_SIZE", "MOD_VERSION", "MOD_REVISION",
                                        "MOD_REQ_KERNEL_VER", "MOD_REQ_KERNEL_REV", "MOD_HEAP_SIZE", "MOD_DATE",
                                        "MOD_TIME"}));
    EXPECT_EQ(doc.GetChildInt("MOD_ID"), 42);
    EXPECT_EQ(doc.GetChildText("MOD_DATE"), "2024-01-02");
}

TEST_F(CtInfoAnswersTest, PlatformBlocksOfTheWrongLengthLeaveTheirElementsOut) {
    // TRX: a reader info block that is not 756 bytes, and no module block.
    trx_.record.m_readerInfo = Zeros(10);
    // An empty store still gives MODULES, since 0 is a multiple of 84, but without entries. The
    // reader info of 10 bytes drops all the fixed fields.
    trx_.record.m_moduleStoreInfo = CMemBlock();
    CXmlFile trx = Answer("GET_CONNECTED_READERS", "<PARAMETER><READER_TYPE>2</READER_TYPE></PARAMETER>");
    trx.FindChildElem("READER");
    trx.IntoElem();
    auto names = ChildNames(trx);
    ASSERT_GE(names.size(), 2u);
    // With the fixed fields gone, TRX_MOD_STORE_INFO directly follows PCSC_READERS.
    EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
              (std::vector<std::string>{"PCSC_READERS", "TRX_MOD_STORE_INFO", "MODULES"}));
    trx.FindChildElem("MODULES");
    trx.IntoElem();
    EXPECT_EQ(ChildNames(trx), std::vector<std::string>{});

    // TPX: the ID bytes only when exactly 115 bytes long.
    trx_.record.m_nModelClass = 5;
    trx_.record.m_idBytes = Zeros(115);
    trx_.record.m_idBytes.SetAt(15, 3);
    PutText(trx_.record.m_idBytes, 42, "2023-05-06");
    // The ten digits go to 93, 95 and so on up to 111, the places from which the serial number is
    // gathered. The zeros between them must not end it.
    for (int i = 0; i < 10; ++i) trx_.record.m_idBytes.SetAt(93 + 2 * i, static_cast<BYTE>('0' + i));
    CXmlFile tpx = Answer("GET_CONNECTED_READERS", "<PARAMETER><READER_TYPE>2</READER_TYPE></PARAMETER>");
    tpx.FindChildElem("READER");
    tpx.IntoElem();
    EXPECT_EQ(tpx.GetChildInt("TPX_ACTIVE_MOD"), 3);
    EXPECT_EQ(tpx.GetChildText("TPX_SERNUM"), "0123456789");
    EXPECT_EQ(tpx.GetChildText("TPX_PRODUCT_DATE"), "2023-05-06");
    EXPECT_EQ(ChildNames(tpx).back(), "TPX_FIRST_TIME");
    // One byte short of 115 is enough to drop every TPX element, so PCSC_READERS comes last.
    trx_.record.m_idBytes = Zeros(114);
    CXmlFile shortId = Answer("GET_CONNECTED_READERS", "<PARAMETER><READER_TYPE>2</READER_TYPE></PARAMETER>");
    shortId.FindChildElem("READER");
    shortId.IntoElem();
    EXPECT_EQ(ChildNames(shortId).back(), "PCSC_READERS");
}

TEST_F(CtInfoAnswersTest, AVintaReaderListsItsModulesWithTheStateTwice) {
    trx_.record.m_nModelClass = 2;
    // The module is stored under reader 2 in the registry, because the answer for this class loads
    // its modules from there and not from the fake reader's record.
    ASSERT_TRUE(CReaderPortMgr::WriteModule(
        2, 0,
        CMemBlock("D8 01 07 C0 04 42 41 53 45 C1 02 34 12 C4 01 05 C6 02 01 02 C7 04 00 10 00 00 CB 04 01 02 03 04"),
        CMemBlock("00")));
    CXmlFile doc = Answer("GET_CONNECTED_READERS", "<PARAMETER><READER_TYPE>2</READER_TYPE></PARAMETER>");
    doc.FindChildElem("READER");
    doc.IntoElem();
    EXPECT_EQ(ChildNames(doc).back(), "MODULES");
    doc.ResetChildPos();
    doc.FindChildElem("MODULES");
    doc.IntoElem();
    ASSERT_TRUE(doc.FindChildElem("MODULE"));
    EXPECT_EQ(doc.GetChildAttrib("ID"), "0");
    doc.IntoElem();
    // MOD_STATE is expected at both of its places, second and tenth.
    EXPECT_EQ(ChildNames(doc),
              (std::vector<std::string>{"MOD_NAME", "MOD_STATE", "MOD_VERSION_0", "MOD_VERSION_1", "MOD_BANK", "MOD_DATE",
                                        "MOD_TIME", "MOD_RAM_START", "MOD_RAM_STOP", "MOD_STATE", "MOD_ID", "MOD_TYPE",
                                        "MOD_HW_CONFIG", "MOD_CONTRAST_VALID", "MOD_CONTRAST", "MOD_SCROLL_VALID",
                                        "MOD_SCROLL_0", "MOD_SCROLL_1", "MOD_SCROLL_2", "MOD_SCROLL_3"}));
    EXPECT_EQ(doc.GetChildText("MOD_NAME"), "BASE");
    EXPECT_EQ(doc.GetChildText("MOD_BANK"), "0x0201");
    EXPECT_EQ(doc.GetChildText("MOD_RAM_START"), "0x1000");
    EXPECT_EQ(doc.GetChildInt("MOD_ID"), 7);
    EXPECT_EQ(doc.GetChildInt("MOD_SCROLL_3"), 4);
}

TEST_F(CtInfoAnswersTest, AnExceptionWhileTheListIsBuiltAnswers1064AndKeepsTheText) {
    // Makes the reader's list call fail while the answer is being built. The text is assigned only
    // after the list is complete, so the request must come back unchanged.
    trx_.failListRecord = true;
    std::string text = "<PARAMETER/>";
    EXPECT_EQ(info_.Dispatch("GET_CONNECTED_READERS", text), 1064u);
    EXPECT_EQ(text, "<PARAMETER/>");
}

TEST_F(CtInfoAnswersTest, SystemConfigurationWithItsDefaultsAndTheMissingLanguageWritten) {
    // An emulated Windows XP: no smart-card PnP policy.
    registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion1", 5);
    // Version 5.1 is none of the four systems for which the policy is read, so WIN_ENABLE_SC_PNP
    // must be -1.
    registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion2", 1);
    // 3 checks that any stored number other than 0 is answered as 1, while the port below checks
    // that a stored value replaces the default of 10.
    registry_values::WriteDword(Root::Machine, kKey, "vintaFlag", 3);
    registry_values::WriteDword(Root::Machine, kKey, "WtsComPort", 4);
    CXmlFile doc = Answer("GET_SYS_CONFIG", "");
    EXPECT_EQ(doc.GetTagName(), "SYS_CONFIG");
    EXPECT_EQ(doc.GetAttrib("CFG"), "1");
    EXPECT_EQ(ChildNames(doc),
              (std::vector<std::string>{"DIM_DESKTOP", "LANG_ID", "KEY_EVENT", "OPT_BLIND", "OPT_TCOS",
                                        "OPT_CTX_READER_NAMES", "FLAG_VINTA", "OPT_NO_PROCCESS_LIST", "OPT_MAP_ATR",
                                        "WTS_COM_PORT", "WTS_COM_PORT_ACTIVE", "SUPPORT_PCSC", "WIN_ENABLE_SC_PNP",
                                        "SID", "CLIENT_OS", "CLIENT_NAME", "CLIENT_SU_VERSION"}));
    const struct {
        const char* element;
        int value;
    } numbers[] = {{"DIM_DESKTOP", 1}, {"KEY_EVENT", 1},   {"OPT_BLIND", 0},        {"FLAG_VINTA", 1},
                   {"OPT_MAP_ATR", 1}, {"WTS_COM_PORT", 4}, {"SUPPORT_PCSC", 1},     {"WIN_ENABLE_SC_PNP", -1},
                   {"OPT_NO_PROCCESS_LIST", 0}, {"WTS_COM_PORT_ACTIVE", 0}};
    for (const auto& n : numbers) EXPECT_EQ(doc.GetChildInt(n.element), n.value) << n.element;
    EXPECT_EQ(doc.GetChildText("LANG_ID"), "DE");
    // Reads the registry itself, since the answer alone would not show that the missing language
    // was saved.
    EXPECT_EQ(registry_values::GetText(Root::Machine, kKey, "LangID", ""), "DE");
    EXPECT_EQ(doc.GetChildText("SID"), "00FF");
    EXPECT_EQ(doc.GetChildText("CLIENT_OS"), "Windows XP SP: 0");

    // Windows 10: the policy value, 1 when missing.
    registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion1", 10);
    registry_values::WriteDword(Root::Machine, "Software\\VARNOX", "WinVersion2", 0);
    CXmlFile win10 = Answer("GET_SYS_CONFIG", "");
    EXPECT_EQ(win10.GetChildInt("WIN_ENABLE_SC_PNP"), 1);
}

// The process list shows the smart-card library's users of this root only, and other users' of them
// only to those who may see them. A process of this root is one connected to its system host: a
// process that has the library loaded but runs elsewhere (here a child, which inherits the library
// and no connection) is not listed, whatever its name.
TEST_F(CtInfoAnswersTest, TheProcessListShowsThisRootsUsersOfTheSmartCardLibraryToThoseWhoMaySeeThem) {
    // Loaded before the fork, so that this process counts as a user of the library and the child
    // inherits the mapping.
    platform::Library winscard("WinScard.dll");
    ASSERT_TRUE(winscard.IsLoaded());
    ASSERT_TRUE(platform::ProcessesOfCurrentRoot().has_value()) << "this process speaks to the root's host";
    int gate[2];
    ASSERT_EQ(::pipe(gate), 0);
    const pid_t elsewhere = ::fork();
    // The child closes its own copy of the write end first. Otherwise the pipe would never reach
    // its end for it, even after the parent has closed the other copy.
    if (elsewhere == 0) {
        ::close(gate[1]);
        char byte;
        // Blocks until the parent closes the write end, when read returns 0. A result of -1, such
        // as after a signal, starts another try. The child then leaves by _exit, so the test
        // program's exit handlers do not run twice.
        while (::read(gate[0], &byte, 1) < 0) {
        }
        ::_exit(0);
    }
    ASSERT_GT(elsewhere, 0);
    ::close(gate[0]);
    const std::string self = std::to_string(::getpid());
    // Asks as the given caller and returns pairs of process ID and program path, so one request
    // can be compared between callers.
    auto pids = [&](const CtInfoCaller& caller) {
        std::string text;
        EXPECT_EQ(info_.Dispatch("GET_WINSCARD_PROCESS_LIST", text, caller), 0u);
        CXmlFile doc(text);
        doc.ResetPos();
        EXPECT_TRUE(doc.FindElem("SYS_CONFIG"));
        EXPECT_TRUE(doc.FindChildElem("WINSCARD_LOADED"));
        doc.IntoElem();
        std::vector<std::pair<std::string, std::string>> found;
        doc.ResetChildPos();
        while (doc.FindChildElem("PROCCESS")) found.emplace_back(doc.GetChildAttrib("PID"), doc.GetChildAttrib("EXE"));
        return found;
    };
    // The child has the library mapped as this process has.
    CSimpleProcessAPI processes;
    CSimpleProcessAPI::ProcessMap all, loaded;
    processes.GetProcessList(all);
    processes.FindProcessesWithModule("C:\\Windows\\System32\\winscard.dll", all, loaded);
    // Proves that the module search does find the child. Its absence from the answer below is then
    // due to the check of the root and not to a library that was not loaded.
    EXPECT_EQ(loaded.count(std::to_string(elsewhere)), 1u);

    const auto listed = pids(CtInfoCaller::InProcess());
    // The kernel's link gives the expected path independently of the code under test.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").string();
    EXPECT_NE(std::find(listed.begin(), listed.end(), std::make_pair(self, exe)), listed.end());
    for (const auto& entry : listed) EXPECT_NE(entry.first, std::to_string(elsewhere));
    CtInfoCaller other;
    other.m_nProcessId = 1;
    // Stands for a user who neither owns this process nor is privileged, so the process must
    // vanish from the list although it belongs to this root.
    other.m_nUserId = 4712;
    for (const auto& entry : pids(other)) EXPECT_NE(entry.first, self);
    ::close(gate[1]);
    // Closing the write end just above releases the child; waiting earlier would block, as the
    // child would still be reading.
    testing_support::WaitForChild(elsewhere, "a child with the library loaded");
}

}  // namespace

// The process list is whole however many processes run: the newest ones (the highest ids), such as a
// program that just loaded the smart-card library, are never cut off on a busy machine.
TEST(SimpleProcessApiTest, EveryRunningProcessIsListedHoweverManyRun) {
    constexpr int kChildren = 300;
    int gate[2];
    // One pipe holds all the children. Each closes its inherited write end, because a single copy
    // left open in any of them would keep the others waiting.
    ASSERT_EQ(::pipe(gate), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < kChildren; ++i) {
        const pid_t child = ::fork();
        if (child == 0) {
            ::close(gate[1]);
            char byte;
            while (::read(gate[0], &byte, 1) < 0) {
            }
            ::_exit(0);
        }
        // A failed fork ends the loop without leaving the test, so that the children already
        // started are still released and waited for. The missing ones show in the count further
        // down.
        if (child < 0) break;
        children.push_back(child);
    }
    ::close(gate[0]);
    CSimpleProcessAPI processes;
    CSimpleProcessAPI::ProcessMap all;
    // Taken while the children still block on the pipe, so all of them exist at this moment.
    EXPECT_TRUE(processes.GetProcessList(all));
    ::close(gate[1]);  // every child reads the end of its gate and ends
    for (pid_t child : children) testing_support::WaitForChild(child, "a child to be listed");
    // Comes after the waiting on purpose: a failed ASSERT leaves the test at once and would
    // otherwise strand the children.
    ASSERT_EQ(children.size(), static_cast<std::size_t>(kChildren));
    // More than 300, because this process is listed besides its children.
    EXPECT_GT(all.size(), static_cast<std::size_t>(kChildren));
    EXPECT_TRUE(all.contains(std::to_string(::getpid())));
    for (pid_t child : children) EXPECT_TRUE(all.contains(std::to_string(child))) << child;
}
