// The support parameters of CReaderPortMgr built from a registry fixture and, for TRX-platform
// readers, from the scripted service behind the CT-API library.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "common/cardaccess/pcsc_reader_mgr.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/data/xml_file.h"
#include "common/system/registry.h"
#include "common/system/registry_values.h"
#include "testing/fake_clock.h"
#include "testing/fake_ctapi.h"
#include "testing/temp_root.h"

namespace {

using registry_values::Root;

// Spelled out instead of taken from CReaderPortMgr::kProductKey, so that a change of that key
// makes LastPcScCheck fail.
const std::string kProduct = "Software\\VARNOX\\Kavira Base Components";
const std::string kDecl = CXmlFile::kDeclaration;

// Inserts the value as it is, without escaping, so it must not contain markup characters of its
// own.
std::string Child(const std::string& name, const std::string& value) {
    return "<" + name + ">" + value + "</" + name + ">";
}

// The items of a parameter text, for comparisons that do not depend on the registry's order.
std::vector<std::string> Items(const std::string& text) {
    // Splitting at '&' yields an empty first item, because a parameter text begins with '&'; empty
    // items are dropped so that sizes can be compared.
    std::vector<std::string> items;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, '&'))
        if (!item.empty()) items.push_back(item);
    std::sort(items.begin(), items.end());
    return items;
}

class SupportParamsTest : public testing_support::TempRootTest {
protected:
    // Points the PC/SC manager at the fake CT-API library and keeps the former name. TearDown puts
    // it back, so the setting does not carry over into other tests.
    void SetUp() override { previous_ = CPcScReaderMgr::SetLibraryName("fakectapi.dll"); }
    void TearDown() override { CPcScReaderMgr::SetLibraryName(previous_); }

    // With maxCount 0 no MaxCount value is written at all. A failed ASSERT here leaves only this
    // helper, not the test that called it.
    static void Install(int line, DWORD maxCount = 0) {
        std::string key = CReaderPortMgr::GetLineKey(line);
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, key, "Installed", 1));
        if (maxCount != 0) {
            ASSERT_TRUE(registry_values::WriteDword(Root::Machine, key, "MaxCount", maxCount));
        }
    }
    static void SetId(ReaderId id, const CMemBlock& bytes) {
        ASSERT_TRUE(CReaderPortMgr::WriteIdBytes(id, bytes));
    }
    static CMemBlock Text(const char* text) {
        CMemBlock bytes;
        bytes.AppendText(text);
        return bytes;
    }

    testing_support::FakeClock clock_;
    testing_support::FakeCtapi fake_;
    std::string previous_;
};

TEST_F(SupportParamsTest, InstalledReaders) {
    // The text starts non-empty to show that the items are appended and that nothing is added
    // while no line is installed.
    std::string text = "start";
    CReaderPortMgr::AppendInstalledParams(text);
    EXPECT_EQ(text, "start");

    Install(eReaderLineKb);
    Install(eReaderLineUsb, 2);
    text.clear();
    CReaderPortMgr::AppendInstalledParams(text);
    // MaxCount 2 makes two USB readers exist, and only the second carries its number.
    EXPECT_EQ(text, "&KB_INST=1&USB_INST=1&USB02_INST=1");

    Install(eReaderLineSer);
    Install(eReaderLineBox, 1);
    text.clear();
    // Four calls, two items: the box reader past MaxCount and eReaderTypeNone add nothing. The box
    // line appears under its line name, PALX.
    CReaderPortMgr::AppendInstalledParam(text, eReaderTypeSer);
    CReaderPortMgr::AppendInstalledParam(text, eReaderTypeBoxFirst);
    CReaderPortMgr::AppendInstalledParam(text, eReaderTypeBoxFirst + 1);  // beyond MaxCount
    CReaderPortMgr::AppendInstalledParam(text, eReaderTypeNone);
    EXPECT_EQ(text, "&SER_INST=1&PALX_INST=1");
}

TEST_F(SupportParamsTest, UserPorts) {
    Install(eReaderLineLpt);
    Install(eReaderLineUsb, 3);
    Install(eReaderLineSer);
    CReaderPortMgr ports;
    // Slots 3 and 4 stay empty, so the expected text jumps from PORT_2 to PORT_5.
    ASSERT_TRUE(ports.SetPort(1, eReaderTypeLpt));
    ASSERT_TRUE(ports.SetPort(2, 4));  // USB reader 3
    ASSERT_TRUE(ports.SetPort(5, eReaderTypeSer));
    std::string text;
    CReaderPortMgr::AppendPortParams(text);
    // LPT has no index, while the serial reader is sent with its index 0 as "SER 00".
    EXPECT_EQ(text, "&PORT_1=LPT&PORT_2=USB 03&PORT_5=SER 00");
}

TEST_F(SupportParamsTest, IdentificationAndVersions) {
    Install(eReaderLineUsb, 1);
    // No service answers: the refresh writes nothing and the stored values are sent.
    SetId(2, Text("X=Y;Z"));
    // The FF byte checks that version parts are printed as unsigned decimals: it must appear as
    // 255.
    ASSERT_TRUE(CReaderPortMgr::WriteVersion(2, CMemBlock("01 02 03 00 04 05 06 00 07 08 FF 00")));
    std::string text;
    CReaderPortMgr::AppendReaderParams(text, 2, TRUE);
    EXPECT_EQ(text,
              "&USB_ID=X-Y,Z&USB_VER=01 02 03 00 04 05 06 00 07 08 FF 00 &USB_VER_CTAPI=1.2.3"
              "&USB_VER_DRIVER=4.5.6&USB_VER_FIRM=7.8.255");

    // GetVersions accepts three bytes, but the support items need twelve, so all four version
    // items disappear and only the identification is left.
    ASSERT_TRUE(CReaderPortMgr::WriteVersion(2, CMemBlock("01 02 03")));
    text.clear();
    CReaderPortMgr::AppendReaderParams(text, 2, FALSE);
    EXPECT_EQ(text, "&USB_ID=X-Y,Z");

    text.clear();
    CReaderPortMgr::AppendReaderParams(text, 3, TRUE);  // USB reader 2 is not installed
    EXPECT_EQ(text, "");
}

TEST_F(SupportParamsTest, ActiveModuleOfClass1Readers) {
    Install(eReaderLineUsb, 1);
    // The text is what puts the reader into class 1. It is 9 characters long, so offset 15 falls
    // into the padding and can be set without changing it.
    CMemBlock id = Text("CL1 basic");
    id.PadTo(115, 0x20);
    id.SetAt(15, 2);
    SetId(2, id);
    std::string text;
    CReaderPortMgr::AppendReaderParams(text, 2, TRUE);
    EXPECT_NE(text.find("&USB_ACTIVE_MODULE=2"), std::string::npos) << text;

    // One byte short of the required 115. The text and the module byte are unchanged, so only the
    // length can be the reason why the item is missing.
    id.SetLength(114);
    SetId(2, id);
    text.clear();
    CReaderPortMgr::AppendReaderParams(text, 2, TRUE);
    EXPECT_EQ(text.find("ACTIVE_MODULE"), std::string::npos) << text;
}

TEST_F(SupportParamsTest, VintaModulesFromTheRegistry) {
    Install(eReaderLineKb);
    SetId(eReaderTypeKb, Text("ECV 2.0"));
    ASSERT_TRUE(CReaderPortMgr::WriteModule(
        eReaderTypeKb, 0, CMemBlock("D8 01 07 C0 04 42 41 53 45 C1 02 34 12 C2 03 31 2E 32 C3 02 31 32"),
        CMemBlock("00")));
    // Carries only the name, so the date and time are empty, leaving "_", and the version is all
    // zeros.
    ASSERT_TRUE(CReaderPortMgr::WriteModule(eReaderTypeKb, 1, CMemBlock("C0 02 41 50"), CMemBlock("00")));
    std::string text;
    CReaderPortMgr::AppendReaderParams(text, eReaderTypeKb, TRUE);
    EXPECT_EQ(text,
              "&KB_ID=ECV 2.0&KB_MOD_0_ID=BASE&KB_MOD_0_TIME=1.2_12&KB_MOD_0_VER=01.02.03.04"
              "&KB_MOD_1_ID=AP&KB_MOD_1_TIME=_&KB_MOD_1_VER=00.00.00.00");
}

TEST_F(SupportParamsTest, TrxReaderDataFromTheService) {
    Install(eReaderLineUsb, 1);
    // The raw identification spells "TRXK 1.0". Of the two modules only BASE is expected in the
    // text, and it is numbered 0 although its ID in the XML is 1. Its version 18 is 0x12 and
    // prints with revision 7 as 1.2.7.
    std::string reader =
        "<READER ID=\"2\">" + Child("READER_TYPE", "2") + Child("READER_PT_ID", "6") +
        Child("CONNECTED", "2") + Child("READER_ID_RAW", "54 52 58 4B 20 31 2E 30 ") +
        Child("READER_VERSION", "01 02 03 00 04 05 06 00 07 08 09 00 ") +
        Child("TRX_PRODUCT_DATE", "31.12.2015") + Child("TRX_PRODUCT_TIME", "12:00") +
        Child("TRX_TEST_DATE", "01.01.2016") + Child("TRX_TEST_TIME", "08:15") +
        Child("TRX_COMMISSION_DATE", "02.01.2016") + Child("TRX_COMMISSION_TIME", "09:30") + "<MODULES>" +
        "<MODULE ID=\"0\">" + Child("MOD_NAME", "4C 4F 57 00 ") + Child("MOD_ID", "16") + "</MODULE>" +
        "<MODULE ID=\"1\">" + Child("MOD_NAME", "42 41 53 45 00 ") + Child("MOD_ID", "16777217") +
        Child("MOD_VARIANT", "3") + Child("MOD_VERSION", "18") + Child("MOD_REVISION", "7") +
        Child("MOD_DATE", "01.02.2020") + Child("MOD_TIME", "12:30") + "</MODULE></MODULES></READER>";
    fake_.Info("GET_CONNECTED_READERS", 0,
               kDecl + "<CONNECTED_READERS PNP=\"1\">" + reader + "</CONNECTED_READERS>");

    std::string text;
    // Nothing was stored with SetId or WriteVersion, so the identification and version items can
    // only appear if the refresh wrote them first.
    CReaderPortMgr::AppendReaderParams(text, 2, TRUE);
    // The identification and versions come from the registry, refreshed from the service first.
    EXPECT_EQ(text,
              "&USB_ID=TRXK 1.0&USB_VER=01 02 03 00 04 05 06 00 07 08 09 00 &USB_VER_CTAPI=1.2.3"
              "&USB_VER_DRIVER=4.5.6&USB_VER_FIRM=7.8.9"
              "&USB_DAT_0=31.12.2015 12:00&USB_DAT_1=01.01.2016 08:15&USB_DAT_2=02.01.2016 09:30"
              "&USB_MOD_0_ID=BASE&USB_MOD_0_TIME=01.02.2020_12:30&USB_MOD_0_VER=1.2.7&USB_MOD_0_VAR=3");

    // A service that stops answering leaves the class-6 items out.
    fake_.Reset();
    text.clear();
    // The values from the first call are still in the registry, so the identification is sent
    // although the service no longer answers.
    CReaderPortMgr::AppendReaderParams(text, 2, TRUE);
    EXPECT_EQ(text.find("_DAT_"), std::string::npos) << text;
    EXPECT_NE(text.find("&USB_ID=TRXK 1.0"), std::string::npos) << text;
}

TEST_F(SupportParamsTest, AllReaderParamsCoverTheFirstThreeReaders) {
    Install(eReaderLineKb);
    Install(eReaderLineLpt);
    Install(eReaderLineUsb, 2);
    SetId(eReaderTypeKb, Text("PP kb"));
    SetId(eReaderTypeLpt, Text("PP lpt"));
    SetId(2, Text("PP usb1"));
    SetId(3, Text("PP usb2"));
    std::string text;
    CReaderPortMgr::AppendAllReaderParams(text);
    // USB reader 2 is installed and has an identification, yet it must not appear: only the first
    // reader of the line is sent.
    EXPECT_EQ(text, "&KB_ID=PP kb&LPT_ID=PP lpt&USB_ID=PP usb1");
}

TEST_F(SupportParamsTest, LastPcScCheck) {
    const std::string key = kProduct + "\\Test";
    std::string text;
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, key, "ReaderCount", 2));
    CReaderPortMgr::AppendPcScTestParams(text);
    EXPECT_EQ(text, "");  // no Status: nothing, even with ReaderCount

    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, key, "Status", 0x8010001D));
    // Reader1 is deliberately not written, so that its item shows the "-" placeholder.
    ASSERT_TRUE(registry_values::WriteText(Root::Machine, key, "Reader0", "VARNOX USB 52"));
    CReaderPortMgr::AppendPcScTestParams(text);
    EXPECT_EQ(text,
              "&PCSC_STATUS=8010001D&PCSC_READER_COUNT=2&PCSC_READER_ID_0=VARNOX USB 52&PCSC_READER_ID_1=-");

    // A damaged count cannot make the text endless.
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, key, "ReaderCount", 0x7FFFFFFF));
    text.clear();
    CReaderPortMgr::AppendPcScTestParams(text);
    EXPECT_NE(text.find("&PCSC_READER_COUNT=2147483647"), std::string::npos);
    // Two items for the status and the count, then the 256 names the loop is limited to.
    EXPECT_EQ(Items(text).size(), 2u + 256u);
    // As a signed int this is -1, which is clamped to 0, so no names follow.
    ASSERT_TRUE(registry_values::WriteDword(Root::Machine, key, "ReaderCount", 0xFFFFFFFF));
    text.clear();
    CReaderPortMgr::AppendPcScTestParams(text);
    EXPECT_EQ(text, "&PCSC_STATUS=8010001D&PCSC_READER_COUNT=-1");
}

TEST_F(SupportParamsTest, TestLogsOfTheLines) {
    Install(eReaderLineUsb, 1);
    Install(eReaderLineLpt);
    ASSERT_TRUE(CReaderPortMgr::WriteTestLog(2, 0, 0, "OK"));
    // The status goes out as a signed number, so 0xFFFFFFFF is expected as -1.
    ASSERT_TRUE(CReaderPortMgr::WriteTestLog(2, 1, 0xFFFFFFFF, "Karte fehlt"));
    // Other value types are sent empty; a key below the test log is not part of it.
    const std::string usbLog = CReaderPortMgr::GetTestLogKey(eReaderLineUsb);
    CRegistry registry(HKEY_LOCAL_MACHINE);
    CRegistryValue binary;
    binary.Alloc(2)[0] = 0x41;
    binary.SetType(REG_BINARY);
    // The name B0 is sent but its binary content is not, which gives "USB_B0=".
    ASSERT_TRUE(registry.WriteValue(usbLog.c_str(), "B0", binary));
    ASSERT_TRUE(registry_values::WriteText(Root::Machine, usbLog + "\\Sub", "T9", "hidden"));
    ASSERT_TRUE(CReaderPortMgr::WriteTestLog(eReaderTypeLpt, 0, 3, "LPT"));
    // WriteTestLog checks only that the reader has a line, so this succeeds without an installed
    // keyboard line. AppendTestLogs then has to leave the entry out.
    ASSERT_TRUE(CReaderPortMgr::WriteTestLog(eReaderTypeKb, 0, 3, "KB line not installed"));

    std::string text;
    CReaderPortMgr::AppendTestLog(text, 2);
    // Compared as sorted items, since the order in which the registry lists values is not part of
    // the contract.
    EXPECT_EQ(Items(text), (std::vector<std::string>{"USB_B0=", "USB_S0=0", "USB_S1=-1", "USB_T0=OK",
                                                     "USB_T1=Karte fehlt"}));

    text.clear();
    CReaderPortMgr::AppendTestLogs(text);
    EXPECT_EQ(Items(text), (std::vector<std::string>{"LPT_S0=3", "LPT_T0=LPT", "USB_B0=", "USB_S0=0",
                                                     "USB_S1=-1", "USB_T0=OK", "USB_T1=Karte fehlt"}));
}

}  // namespace
