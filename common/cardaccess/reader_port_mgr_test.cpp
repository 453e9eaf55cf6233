/*
 * Table-driven tests pin how CReaderPortMgr converts between reader ids, lines, port numbers, user
 * texts, model texts and PC/SC names. Most of them call its static functions without any setup.
 * The PC/SC name tests run on a fixture that swaps in a fake card library, so a lookup sees just
 * the readers the test has added. Across the tables id 51 is the answer for "no reader", and the
 * ids 0 to 50 map onto the ports 50 to 100.
 */
#include "common/cardaccess/reader_port_mgr.h"

#include <gtest/gtest.h>

#include "common/cardaccess/pcsc_sub_system.h"
#include "testing/fake_winscard.h"
#include "testing/temp_root.h"

namespace {

// The ids form one unbroken run, so a port is the id plus 50. Within a line the index counts from
// 1: USB reader 33 has index 33 - 1 = 32, and box reader 49 has index 49 - 33 = 16. The lines with
// a single reader use index 0, and their names carry no number.
TEST(ReaderPortMgrConversions, ReaderIdsLinesIndexesAndPorts) {
    struct Case {
        ReaderId id;
        ReaderLine line;
        WORD index;
        CtPortNumber port;
        const char* lineIndexName;
    } cases[] = {
        {0, eReaderLineKb, 0, 50, "KB"},
        {1, eReaderLineLpt, 0, 51, "LPT"},
        {2, eReaderLineUsb, 1, 52, "USB 01"},
        {3, eReaderLineUsb, 2, 53, "USB 02"},
        {33, eReaderLineUsb, 32, 83, "USB 32"},
        {34, eReaderLineBox, 1, 84, "PALX 01"},
        {49, eReaderLineBox, 16, 99, "PALX 16"},
        {50, eReaderLineSer, 0, 100, "SER"},
        {51, eReaderLineNone, 0, 0, "## Unknown ##"},
        {52, eReaderLineNone, 0, 0, "## Unknown ##"},
        {-1, eReaderLineNone, 0, 0, "## Unknown ##"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(CReaderPortMgr::GetReaderLine(c.id), c.line);
        EXPECT_EQ(CReaderPortMgr::GetIndexInLine(c.id), c.index);
        EXPECT_EQ(CReaderPortMgr::GetPortOfReader(c.id), c.port);
        EXPECT_EQ(CReaderPortMgr::GetLineIndexName(c.id), c.lineIndexName);
        // The ids 51, 52 and -1 share port 0, which converts back to 51 alone, so the way back is
        // checked for real ports only.
        if (c.port >= 50) {
            EXPECT_EQ(CReaderPortMgr::GetReaderOfFixedPort(c.port), c.id);
        }
    }
    // The argument is a line number, not a reader id: 4 gives the box line here, although reader 4
    // is a USB reader.
    EXPECT_EQ(CReaderPortMgr::GetLineName(4), "PALX");
    EXPECT_EQ(CReaderPortMgr::GetLineName(5), "## Unknown ##");
    EXPECT_EQ(CReaderPortMgr::GetLineName(-3), "## Unknown ##");
}

// Both ends of the port range are probed from either side: 50 and 100 still name readers, while 49
// and 101 do not. Port 33 shows that a valid reader id is not accepted as a port.
TEST(ReaderPortMgrConversions, FixedPortsToReaderIds) {
    struct Case {
        CtPortNumber port;
        ReaderId id;
    } cases[] = {
        {50, 0},   {51, 1}, {52, 2},  {83, 33}, {84, 34},  {99, 49},
        {100, 50}, {0, 51}, {33, 51}, {49, 51}, {101, 51}, {65535, 51},
    };
    for (const auto& c : cases) EXPECT_EQ(CReaderPortMgr::GetReaderOfFixedPort(c.port), c.id) << c.port;
}

// A bare number is the reader id itself, so "50" is reader 50 and not the reader on port 50. A
// line name is followed by the index within the line, with or without blank and leading zero, and
// "USB 02" gives id 3. The index must stay inside its line: by plain arithmetic "USB 33" would
// become 34, the first box reader, and "PALX 17" would become 50, the serial one. Upper case is
// required, and a leading blank spoils a number.
TEST(ReaderPortMgrConversions, UserPortTexts) {
    struct Case {
        const char* text;
        ReaderId id;
    } cases[] = {
        {"", 51},
        {"7", 7},
        {"0", 0},
        {"50", 50},
        {"51", 51},
        {"52", 51},           // out of range: ignored, the port is free
        {"99999999999", 51},  // no overflow into some other reader
        {"KB", 0},
        {"LPT", 1},
        {"USB1", 2},
        {"USB 01", 2},
        {"USB 02", 3},
        {"Kavira USB 32", 33},
        {"USB 33", 51},
        {"USB", 51},  // no number names no USB reader
        {"USB 0", 51},
        {"PALX3", 36},
        {"PALX 16", 49},
        {"PALX 17", 51},
        {"SER", 50},
        {"ser", 51},
        {"kb", 51},
        {" 7", 51},
        {"LPT1", 51},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CReaderPortMgr::ParsePortText(c.text), c.id) << '"' << c.text << '"';
}

// Texts holding several codes fix the order of precedence: TRX, TWX or TFX beats the codes it is
// paired with here, ECV beats PALV, PALV beats CL1, and CL1 beats TPX. Only the empty text is
// eModelOther; a text without a known code still counts as TRX family.
TEST(ReaderPortMgrModels, ClassifiesIdentificationTexts) {
    struct Case {
        const char* text;
        ReaderModelClass model;
    } cases[] = {
        {"", eModelOther},
        {"something else", eModelTrxFamily},  // no code: TRX family
        {"KV PP 1.0", eModelPinPad},
        {"KV TPX 1.0", eModelTpxPinPad},
        {"KV TPX CL1", eModelClass1},
        {"KV CL1", eModelClass1},
        {"KV ECV 2.0", eModelVinta},
        {"KV PALV", eModelBox},
        {"KV TRX 3.1", eModelTrxFamily},
        {"KV TWX", eModelTrxFamily},
        {"KV TFX PP", eModelTrxFamily},  // the family wins over the start value
        {"KV TRX ECV", eModelTrxFamily},
        {"KV ECV PALV", eModelVinta},
        {"KV PALV CL1", eModelBox},
        {"kv tpx", eModelTrxFamily},  // case-sensitive
    };
    for (const auto& c : cases)
        EXPECT_EQ(CReaderPortMgr::ClassifyId(c.text), c.model) << '"' << c.text << '"';
    // One of the two codes is enough, and it need not stand at the start of the text.
    EXPECT_TRUE(CReaderPortMgr::IsTpxOrClass1Id("x TPX"));
    EXPECT_TRUE(CReaderPortMgr::IsTpxOrClass1Id("CL1"));
    EXPECT_FALSE(CReaderPortMgr::IsTpxOrClass1Id("TRX"));
}

// The number shown is the index within the line, in two digits, not the id: reader 3 is USB 02,
// and reader 36 is box 36 - 33 = 03.
TEST(ReaderPortMgrNames, DefaultDisplayNames) {
    EXPECT_EQ(CReaderPortMgr::GetDefaultDisplayName(0), "Kavira KB");
    EXPECT_EQ(CReaderPortMgr::GetDefaultDisplayName(3), "Kavira pinpad/vinta USB 02");
    EXPECT_EQ(CReaderPortMgr::GetDefaultDisplayName(50), "Kavira pinpad/vinta SER");
    EXPECT_EQ(CReaderPortMgr::GetDefaultDisplayName(1), "Kavira pinpad/vinta LPT");
    EXPECT_EQ(CReaderPortMgr::GetDefaultDisplayName(36), "Kavira Palvio 03");
}

// Points the PC/SC layer at the fake library for the length of one test. The library name is set
// on the class, not on an object, so TearDown must put the previous one back or later tests in the
// same process would keep using the fake.
class ReaderPcScNameTest : public testing_support::TempRootTest {
protected:
    void SetUp() override { previous_ = CPcScSubSystem::SetLibraryName("fakewinscard.dll"); }
    void TearDown() override { CPcScSubSystem::SetLibraryName(previous_); }
    testing_support::FakeWinScard fake_;
    std::string previous_;
};

// These names are built from the id without a reader list and end in the port number, except for
// 51, which has a fixed text. Id 77 has no port, hence the 00. A USB reader such as 2 is searched
// for in the list instead, and the empty list gives an empty name.
TEST_F(ReaderPcScNameTest, FixedNames) {
    EXPECT_EQ(CReaderPortMgr::GetPcScReaderName(0), "VARNOX Kavira Tavo 50");
    EXPECT_EQ(CReaderPortMgr::GetPcScReaderName(1), "VARNOX Kavira pinpad/vinta LPT 51");
    EXPECT_EQ(CReaderPortMgr::GetPcScReaderName(51), "eReaderTypeNone");
    EXPECT_EQ(CReaderPortMgr::GetPcScReaderName(50), "VARNOX Kavira PC/SC Port 100");
    EXPECT_EQ(CReaderPortMgr::GetPcScReaderName(77), "VARNOX Kavira PC/SC Port 00");
    EXPECT_EQ(CReaderPortMgr::GetPcScReaderName(2), "");  // no readers listed
}

// The listed names number their readers in three ways, and each must lead to the right id. "USB 1"
// is the index, giving id 2. "USB 54" is a port, giving 54 - 50 = 4. "Reader 04" counts from 0, so
// it is index 5 and id 6. No listed name fits id 5, so its name stays empty.
TEST_F(ReaderPcScNameTest, FindsEveryUsbReaderByItsListedName) {
    fake_.AddReader("Other Vendor Reader 0", SCARD_STATE_EMPTY);
    fake_.AddReader("VARNOX Kavira pinpad/vinta USB 1", SCARD_STATE_EMPTY);
    fake_.AddReader("Varnox Kavira vinta USB 2", SCARD_STATE_EMPTY);
    fake_.AddReader("VARNOX Kavira pinpad USB 54", SCARD_STATE_EMPTY);  // by port: USB reader 3
    fake_.AddReader("VARNOX Kavira Reader 04 00", SCARD_STATE_EMPTY);   // USB reader 5 (index - 1 = 4)
    struct Case {
        ReaderId id;
        const char* name;
    } cases[] = {
        {2, "VARNOX Kavira pinpad/vinta USB 1"},
        {3, "Varnox Kavira vinta USB 2"},
        {4, "VARNOX Kavira pinpad USB 54"},
        {6, "VARNOX Kavira Reader 04 00"},
        {5, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(CReaderPortMgr::GetPcScReaderName(c.id), c.name);
        // An empty name cannot lead back to its id, because the reverse lookup answers 51 for it.
        if (*c.name != 0) {
            EXPECT_EQ(CReaderPortMgr::FindReaderByPcScName(c.name), c.id);
        }
    }
    // Built names are recognised although the fake does not list them, while a listed reader of
    // another make is still no reader of this suite.
    EXPECT_EQ(CReaderPortMgr::FindReaderByPcScName("VARNOX Kavira Tavo 50"), 0);
    EXPECT_EQ(CReaderPortMgr::FindReaderByPcScName("VARNOX Kavira PC/SC Port 100"), 50);
    EXPECT_EQ(CReaderPortMgr::FindReaderByPcScName("Other Vendor Reader 0"), 51);
    EXPECT_EQ(CReaderPortMgr::FindReaderByPcScName(""), 51);
}

}  // namespace
