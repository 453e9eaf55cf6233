// The registry side of CReaderPortMgr and CReaderModuleList: lines, ports, model classes and the
// per-reader and suite values, each against a fresh registry.
#include <gtest/gtest.h>

#include "common/cardaccess/reader_module_list.h"
#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "testing/temp_root.h"

namespace {

using registry_values::Root;

const std::string kProduct = "Software\\VARNOX\\Kavira Base Components";
// Built from kProduct, so it must stay below it: constants in one file are initialized in order.
const std::string kUsbLine = kProduct + "\\Reader\\Kavira USB";

// The helpers write the registry state a test starts from. Their ASSERT macros only leave the
// helper itself; the test goes on after a failure.
class ReaderConfigTest : public testing_support::TempRootTest {
protected:
    // With maxCount 0 the MaxCount value is not written, so the line's default applies.
    static void Install(int line, DWORD maxCount = 0) {
        std::string key = CReaderPortMgr::GetLineKey(line);
        ASSERT_TRUE(registry_values::WriteDword(Root::Machine, key, "Installed", 1));
        if (maxCount != 0) {
            ASSERT_TRUE(registry_values::WriteDword(Root::Machine, key, "MaxCount", maxCount));
        }
    }
    // Writes the text directly, past CReaderPortMgr, so that tests can use spellings SetPort does
    // not write, such as "USB 02" or invalid ones.
    static void SetPortText(int port, const std::string& text) {
        ASSERT_TRUE(registry_values::WriteText(Root::Machine, kProduct + "\\Ports",
                                               "Port" + std::to_string(port), text));
    }
    static std::string PortText(int port) {
        return registry_values::GetText(Root::Machine, kProduct + "\\Ports", "Port" + std::to_string(port),
                                        "<none>");
    }
    // The ID text is what the model class and display name of a USB reader are derived from.
    static void SetId(ReaderId id, const char* text) {
        CMemBlock bytes;
        bytes.AppendText(text);
        ASSERT_TRUE(CReaderPortMgr::WriteIdBytes(id, bytes));
    }
    static void SetHw(ReaderId id, const char* hex) {
        ASSERT_TRUE(CReaderPortMgr::WriteHw(id, CMemBlock(hex)));
    }
};

// Reader ids are one number range across the lines: 0 is KB, 1 LPT, 2 to 33 USB, 34 to 49 box and
// 50 SER, while 51 stands for no reader.
TEST_F(ReaderConfigTest, KeysOfLinesAndReaders) {
    EXPECT_EQ(CReaderPortMgr::GetLineKey(eReaderLineKb), kProduct + "\\Reader\\Kavira KB");
    EXPECT_EQ(CReaderPortMgr::GetLineKey(eReaderLineBox), kProduct + "\\Reader\\Kavira Palvio");
    EXPECT_EQ(CReaderPortMgr::GetLineKey(eReaderLineNone), "");
    // USB and box keys count from 1 within their line: reader 4 is the third USB reader (4 - 2 +
    // 1), and reader 35 below is the second box reader (35 - 34 + 1). KB has the single key ID_00.
    EXPECT_EQ(CReaderPortMgr::GetReaderKey(4), kUsbLine + "\\ID_03");
    EXPECT_EQ(CReaderPortMgr::GetReaderKey(0), kProduct + "\\Reader\\Kavira KB\\ID_00");
    EXPECT_EQ(CReaderPortMgr::GetPcscKey(35), kProduct + "\\Reader\\Kavira Palvio\\PCSC_02");
    EXPECT_EQ(CReaderPortMgr::GetTestLogKey(eReaderLineSer), kProduct + "\\Reader\\Kavira SER\\TestLog");
}

TEST_F(ReaderConfigTest, LinesCountsAndExistence) {
    EXPECT_EQ(CReaderPortMgr::CountReaders(), 0);
    Install(eReaderLineKb);
    Install(eReaderLineUsb, 3);
    Install(eReaderLineSer);
    // With MaxCount 3 the USB readers are 2, 3 and 4, so 5 is the first that does not exist.
    // Reader 1 is missing because LPT is not installed.
    struct Case {
        ReaderId id;
        BOOL exists;
    } cases[] = {{0, TRUE},  {1, FALSE},  {2, TRUE},  {4, TRUE},
                 {5, FALSE}, {34, FALSE}, {50, TRUE}, {51, FALSE}};
    for (const auto& c : cases) EXPECT_EQ(CReaderPortMgr::ReaderExists(c.id), c.exists) << c.id;
    // KB is a single reader without a count: it reads 0 even when installed, and SetMaxCount
    // refuses it below.
    EXPECT_EQ(CReaderPortMgr::GetMaxCount(eReaderLineKb), 0u);
    EXPECT_EQ(CReaderPortMgr::GetMaxCount(eReaderLineUsb), 3u);
    EXPECT_EQ(CReaderPortMgr::GetMaxCount(eReaderLineSer), 2u);  // default
    EXPECT_EQ(CReaderPortMgr::GetMaxCount(eReaderLineBox), 0u);  // not installed
    EXPECT_EQ(CReaderPortMgr::CountInstalledLines(), 2);         // SER is not counted
    // Readers 0, 2, 3, 4 and 50. SER adds one reader here, although its MaxCount reads 2.
    EXPECT_EQ(CReaderPortMgr::CountReaders(), 5);

    EXPECT_FALSE(CReaderPortMgr::SetMaxCount(eReaderLineBox, 4));  // not installed
    EXPECT_FALSE(CReaderPortMgr::SetMaxCount(eReaderLineKb, 4));
    EXPECT_TRUE(CReaderPortMgr::SetMaxCount(eReaderLineUsb, 6));
    // Six USB readers reach from 2 to 7.
    EXPECT_TRUE(CReaderPortMgr::ReaderExists(7));
}

TEST_F(ReaderConfigTest, AutomaticPortModes) {
    // Expected reader for a port, by installed lines. With USB only, port n names reader n + 1.
    // Once the box line is there, its 16 readers take ports 1 to 16 and port 17 is free. Ports
    // from 50 on name reader port - 50 directly, so 52 gives 2 and 100 gives 50.
    struct Case {
        const char* what;
        std::vector<int> lines;
        std::vector<std::pair<int, ReaderId>> ports;
    } cases[] = {
        {"only USB: every port names its USB reader", {eReaderLineUsb}, {{1, 2}, {2, 3}, {32, 33}, {52, 2}}},
        {"USB and box: box readers first",
         {eReaderLineUsb, eReaderLineBox},
         {{1, 34}, {16, 49}, {17, 51}, {32, 51}}},
        {"only KB", {eReaderLineKb}, {{1, 0}, {2, 51}}},
        {"only LPT with SER", {eReaderLineLpt, eReaderLineSer}, {{1, 1}, {2, 51}, {100, 50}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the lines and ports of the previous case; otherwise its lines would still count
        // as installed and change the mode.
        registry_values::DeleteKey(Root::Machine, kProduct);
        for (int line : c.lines) Install(line);
        SetPortText(1, "SER");  // ignored in an automatic mode
        SetPortText(2, "KB");
        CReaderPortMgr ports;
        for (auto [port, id] : c.ports)
            EXPECT_EQ(ports.GetReaderOfPort(static_cast<CtPortNumber>(port)), id) << port;
    }
}

// KB and USB together leave the automatic modes, so the texts under Ports decide.
TEST_F(ReaderConfigTest, PortsKeyDecidesWithSeveralLines) {
    Install(eReaderLineKb);
    Install(eReaderLineUsb);
    // A line name with a number counts within that line: "USB 02" is reader 3, and "PALX3" is 34 +
    // 3 - 1 = 36 although no box line is installed. The space is optional, but case matters: "ser"
    // names no reader. A bare number is the reader id itself.
    SetPortText(1, "USB 02");
    SetPortText(2, "PALX3");
    SetPortText(3, "ser");
    SetPortText(4, "7");
    SetPortText(5, "99");  // names no reader: the port stays free
    SetPortText(6, "SER");
    CReaderPortMgr ports;
    // Port 33 lies between the 32 assignable ports and the direct ones from 50 on, so it has no
    // reader. Port 50 is reader 0 without any text.
    struct Case {
        CtPortNumber port;
        ReaderId id;
    } cases[] = {{1, 3}, {2, 36}, {3, 51}, {4, 7}, {5, 51}, {6, 50}, {7, 51}, {50, 0}, {33, 51}};
    for (const auto& c : cases) EXPECT_EQ(ports.GetReaderOfPort(c.port), c.id) << c.port;

    // Every conversion reads the key afresh: another writer is seen at once.
    CReaderPortMgr other;
    EXPECT_TRUE(other.SetPort(7, 4));
    // SetPort writes the reader id as a plain number, not as a line name.
    EXPECT_EQ(PortText(7), "4");
    EXPECT_EQ(ports.GetReaderOfPort(7), 4);
}

TEST_F(ReaderConfigTest, SetPortAndFreeSlots) {
    Install(eReaderLineKb);
    Install(eReaderLineLpt);
    CReaderPortMgr ports;
    // Assigning reader 51 frees the port: the value stays, with empty text.
    EXPECT_TRUE(ports.SetPort(3, 51));
    EXPECT_EQ(PortText(3), "");
    // Port 0 asks for the first free port, here 1.
    EXPECT_TRUE(ports.SetPort(0, 2));
    EXPECT_EQ(PortText(1), "2");
    EXPECT_TRUE(ports.HasPort(2));
    EXPECT_FALSE(ports.HasPort(5));
    // Only ports 1 to 32 can be assigned.
    EXPECT_FALSE(ports.SetPort(33, 2));

    // Reader 0 is the KB reader, not a mark for a free port, so these 32 ports all count as taken.
    for (int n = 1; n <= 32; ++n) ports.SetPort(n, 0);
    EXPECT_FALSE(ports.SetPort(0, 1));  // all taken: nothing written
    for (int n = 1; n <= 32; ++n) EXPECT_EQ(PortText(n), "0");
}

TEST_F(ReaderConfigTest, AutomaticAndMissingAssignments) {
    Install(eReaderLineKb);
    Install(eReaderLineLpt);
    Install(eReaderLineUsb, 32);
    Install(eReaderLineBox, 6);  // 40 readers: 0, 1, 2 to 33, 34 to 39
    ASSERT_EQ(CReaderPortMgr::CountReaders(), 40);
    CReaderPortMgr ports;
    EXPECT_TRUE(ports.AssignPortsAutomatically());
    // Port n gets reader n - 1. Forty readers do not fit into 32 ports, so readers 32 to 39 go
    // without.
    for (int n = 1; n <= 32; ++n) EXPECT_EQ(ports.GetReaderOfPort(static_cast<CtPortNumber>(n)), n - 1) << n;

    // A second start: with the lower counts the readers are 0, 1, 2, 3 and 34. Ports 1 and 3
    // already name readers 1 and 34, if only by line name.
    registry_values::DeleteKey(Root::Machine, kProduct + "\\Ports");
    registry_values::WriteDword(Root::Machine, CReaderPortMgr::GetLineKey(eReaderLineUsb), "MaxCount", 2);
    registry_values::WriteDword(Root::Machine, CReaderPortMgr::GetLineKey(eReaderLineBox), "MaxCount", 1);
    SetPortText(1, "LPT");
    SetPortText(3, "PALX 1");
    // Readers 0, 2 and 3 lack a port and fill the gaps 2, 4 and 5 in rising order. The texts
    // already there are kept as written, and port 6 is not touched.
    EXPECT_TRUE(ports.AssignMissingPorts());
    EXPECT_EQ(PortText(1), "LPT");
    EXPECT_EQ(PortText(2), "0");
    EXPECT_EQ(PortText(3), "PALX 1");
    EXPECT_EQ(PortText(4), "2");
    EXPECT_EQ(PortText(5), "3");
    EXPECT_EQ(PortText(6), "<none>");
}

TEST_F(ReaderConfigTest, ModelClassesNamesAndFirmwareKeys) {
    Install(eReaderLineKb);
    Install(eReaderLineLpt);
    Install(eReaderLineUsb, 4);
    SetId(2, "KV ECV 2.0");
    // The hardware bytes 41 70 are wrapped in tag 81 and length 02. Reader 2 is the one that is
    // named and counted as biometric below.
    SetHw(2, "81 02 41 70 90 00");
    SetId(3, "KV TPX 1");
    SetId(4, "KV TRX 3");
    SetId(5, "KV CL1");

    // The order matters: GetModelClass sets the vinta flag when it meets such a reader, so reader
    // 3 has to be asked before reader 2 to show that other models leave the flag alone.
    EXPECT_FALSE(CReaderPortMgr::IsVintaFlagSet());
    EXPECT_EQ(CReaderPortMgr::GetModelClass(3), eModelTpxPinPad);
    EXPECT_FALSE(CReaderPortMgr::IsVintaFlagSet());
    EXPECT_EQ(CReaderPortMgr::GetModelClass(2), eModelVinta);
    EXPECT_TRUE(CReaderPortMgr::IsVintaFlagSet());
    // MaxCount 4 ends the USB readers at 5, so 6 is absent.
    EXPECT_EQ(CReaderPortMgr::GetModelClass(6), eModelAbsent);
    EXPECT_EQ(CReaderPortMgr::GetReaderIdString(2), "KV ECV 2.0");

    struct Case {
        ReaderId id;
        int modelClass;
        const char* name;
    } cases[] = {
        {2, eModelAbsent, "Kavira vinta biometric USB 01"},
        {3, eModelAbsent, "Kavira pinpad (a) USB 02"},
        {4, eModelAbsent, "Kavira vinta (a) USB 03"},
        {5, eModelAbsent, "Kavira basic USB 04"},
        {6, eModelAbsent, "??"},
        {0, eModelPinPad, "Kavira KB"},
        {1, eModelDefault, "Kavira pinpad/vinta LPT"},
        {1, eModelPinPad, "Kavira pinpad LPT"},
        {1, eModelBox, "Kavira Palvio LPT"},
        {1, 9, "??"},
    };
    for (const auto& c : cases) EXPECT_EQ(CReaderPortMgr::GetDisplayName(c.id, c.modelClass), c.name) << c.id;
    // A name given by the caller still gets the line and number appended; an empty one falls back
    // to the standard name.
    EXPECT_EQ(CReaderPortMgr::GetDisplayNameWithLine(3, "Mein Leser"), "Mein Leser USB 02");
    EXPECT_EQ(CReaderPortMgr::GetDisplayNameWithLine(3, ""), "Kavira pinpad (a) USB 02");
    CReaderPortMgr ports;
    // Port 54 is a direct port: 54 - 50 = reader 4.
    EXPECT_EQ(ports.GetDisplayNameOfPort(54), "Kavira vinta (a) USB 03");

    EXPECT_EQ(CReaderPortMgr::GetFirmwareFileKey(1, "X"), "FIRM_LPT");
    EXPECT_EQ(CReaderPortMgr::GetFirmwareFileKey(2, "X"), "FIRM_USB");
    EXPECT_EQ(CReaderPortMgr::GetFirmwareFileKey(3, "X"), "FIRM_TPX_USB");
    // Here the second argument becomes part of the key; the other calls ignore their "X".
    EXPECT_EQ(CReaderPortMgr::GetFirmwareFileKey(4, "TRXB"), "CTFIRM_TRXB");
    EXPECT_EQ(CReaderPortMgr::GetFirmwareFileKey(5, "X"), "");
    EXPECT_EQ(CReaderPortMgr::GetFirmwareFileKey(0, "X"), "");

    // Not a yes or no: 1 is yes, 0 is no, and 2 comes back for the LPT and SER readers. Using the
    // result as a condition would take 2 for yes.
    EXPECT_EQ(CReaderPortMgr::IsTpxPlatformReader(3), 1);
    EXPECT_EQ(CReaderPortMgr::IsTpxPlatformReader(5), 1);
    EXPECT_EQ(CReaderPortMgr::IsTpxPlatformReader(2), 0);
    EXPECT_EQ(CReaderPortMgr::IsTpxPlatformReader(1), 2);
    EXPECT_EQ(CReaderPortMgr::IsTpxPlatformReader(50), 2);
    // Reader 2 is the first vinta, given as its direct port 50 + 2.
    EXPECT_EQ(CReaderPortMgr::GetFirstVintaReaderPort(), 52);
    EXPECT_EQ(CReaderPortMgr::CountBiometricReaders(), 1);
}

TEST_F(ReaderConfigTest, ReaderBytesRoundTrip) {
    CMemBlock bytes;
    EXPECT_FALSE(CReaderPortMgr::ReadIdBytes(3, bytes));
    CMemBlock id;
    // 300 bytes go past the limit of 256; the values start again at 00 after FF.
    for (int i = 0; i < 300; ++i) id.AppendByte(static_cast<BYTE>(i));
    EXPECT_TRUE(CReaderPortMgr::WriteIdBytes(3, id));
    ASSERT_TRUE(CReaderPortMgr::ReadIdBytes(3, bytes));
    EXPECT_EQ(bytes, id.Left(256));  // at most 256 bytes are written
    // Bytes are stored as hex text with three characters each, so nine characters show the first
    // three.
    EXPECT_EQ(registry_values::GetText(Root::Machine, kUsbLine + "\\ID_02", "ID", "").substr(0, 9),
              "00 01 02 ");

    // After tag 81 the length 03 selects 41 42 70, and the trailing 90 00 is dropped.
    SetHw(3, "81 03 41 42 70 90 00");
    ASSERT_TRUE(CReaderPortMgr::ReadHw(3, bytes));
    EXPECT_TRUE(bytes.EqualsHex("41 42 70"));
    EXPECT_TRUE(CReaderPortMgr::HasBiometricSensor(3));
    // Without tag 81 in front the value is taken whole.
    SetHw(3, "41 42 43 44");
    ASSERT_TRUE(CReaderPortMgr::ReadHw(3, bytes));
    EXPECT_TRUE(bytes.EqualsHex("41 42 43 44"));
    EXPECT_FALSE(CReaderPortMgr::HasBiometricSensor(3));
    SetHw(3, "81 40 41 70 90 00");  // a length beyond the value reads what is there
    ASSERT_TRUE(CReaderPortMgr::ReadHw(3, bytes));
    EXPECT_TRUE(bytes.EqualsHex("41 70 90 00"));
    EXPECT_FALSE(CReaderPortMgr::ReadHw(4, bytes));
    // A failed read empties the block, so the bytes of reader 3 do not linger.
    EXPECT_EQ(bytes.GetLength(), 0u);

    EXPECT_FALSE(CReaderPortMgr::WriteIdBytes(51, id));  // no reader, no key
}

TEST_F(ReaderConfigTest, Versions) {
    CSuVersion driver, firmware;
    EXPECT_FALSE(CReaderPortMgr::GetVersions(2, driver, firmware));
    // In the three-byte form each half byte is a number: 21 is driver 2.1 and 35 is firmware 3.5.
    // The leading 00 appears in neither.
    ASSERT_TRUE(CReaderPortMgr::WriteVersion(2, CMemBlock("00 21 35")));
    ASSERT_TRUE(CReaderPortMgr::GetVersions(2, driver, firmware));
    EXPECT_EQ(driver.Format(), "2.1.0");
    EXPECT_EQ(firmware.Format(), "3.5.0");
    EXPECT_TRUE(driver.m_nValid);
    // The long form has groups of four bytes. The driver comes from the second group (05 06 07)
    // and the firmware from the third (09 0A 0B); the fourth byte of a group is not in the
    // formatted text.
    ASSERT_TRUE(CReaderPortMgr::WriteVersion(2, CMemBlock("01 02 03 04 05 06 07 08 09 0A 0B 0C")));
    ASSERT_TRUE(CReaderPortMgr::GetVersions(2, driver, firmware));
    EXPECT_EQ(driver.Format(), "5.6.7");
    EXPECT_EQ(firmware.Format(), "9.10.11");
    // The firmware group breaks off after its first byte, and the missing parts read as 0.
    ASSERT_TRUE(CReaderPortMgr::WriteVersion(2, CMemBlock("01 02 03 04 05 06 07 08 09")));
    ASSERT_TRUE(CReaderPortMgr::GetVersions(2, driver, firmware));
    EXPECT_EQ(firmware.Format(), "9.0.0");
}

TEST_F(ReaderConfigTest, ModulesStopAtTheFirstGapOrTheTenth) {
    for (int n = 0; n < 12; ++n) {
        CMemBlock data("D8 01 00 C0 01 41");
        // The third byte carries the module number, which the list returns as m_nNumber.
        data.SetAt(2, static_cast<BYTE>(n));
        ASSERT_TRUE(CReaderPortMgr::WriteModule(2, n, data, CMemBlock()));
    }
    // The key name is the decimal number in eight digits. The result is "" and not the default
    // "-", so an empty status is written as a value of its own.
    EXPECT_EQ(registry_values::GetText(Root::Machine, kUsbLine + "\\ID_01\\Module\\00000011", "Status", "-"),
              "");
    CReaderModuleList list;
    list.LoadFromRegistry(2);
    EXPECT_EQ(list.GetCount(), 10);
    EXPECT_EQ(list.GetAt(9)->m_nNumber, 9);

    registry_values::DeleteValue(Root::Machine, kUsbLine + "\\ID_01\\Module\\00000003", "Status");
    // Loading replaces the earlier ten entries. Module 3 is now incomplete, so only 0, 1 and 2 are
    // read although 4 and later still exist.
    list.LoadFromRegistry(2);
    EXPECT_EQ(list.GetCount(), 3);  // both values must exist

    EXPECT_TRUE(CReaderPortMgr::DeleteModules(2));
    list.LoadFromRegistry(2);
    EXPECT_EQ(list.GetCount(), 0);
    CReaderPortMgr::SetPcscConnected(2, 1);
    EXPECT_TRUE(CReaderPortMgr::DeleteReaderKey(2));
    // The default 7 comes back, so the value 1 written above went with the key.
    EXPECT_EQ(registry_values::GetDword(Root::Machine, kUsbLine + "\\ID_01", "PCSC_Connected", 7), 7u);
}

TEST_F(ReaderConfigTest, DisplayLevels) {
    const std::string key = kProduct;
    // A level that was never set reads as 3, and reading also writes that 3 to the registry.
    EXPECT_EQ(CReaderPortMgr::GetDisplayBacklight("HW1"), 3);
    EXPECT_EQ(registry_values::GetDword(Root::Machine, key, "DisplayBackLight_HW1", 0), 3u);
    CReaderPortMgr::SetDisplayBacklight("HW2", 5);
    EXPECT_EQ(CReaderPortMgr::GetDisplayBacklight("HW2"), 5);
    // 9 is out of range and ends up as the default 3, in the result and in the registry.
    CReaderPortMgr::SetDisplayBacklight("HW3", 9);
    EXPECT_EQ(CReaderPortMgr::GetDisplayBacklight("HW3"), 3);
    EXPECT_EQ(registry_values::GetDword(Root::Machine, key, "DisplayBackLight_HW3", 0), 3u);

    CReaderPortMgr::SetDisplayBacklight("HW4", 2);
    // 6 is one past the highest level and selects the stored one, here 2. The value is 48 - 8 *
    // level: level 2 gives 32, 0 gives 48 and 5 gives 8.
    EXPECT_EQ(CReaderPortMgr::BacklightLevelToValue("HW4", 6), 32);
    EXPECT_EQ(CReaderPortMgr::BacklightLevelToValue("HW4", 0), 48);
    EXPECT_EQ(CReaderPortMgr::BacklightLevelToValue("HW4", 5), 8);

    EXPECT_EQ(CReaderPortMgr::GetDisplayContrast("HW1"), 3);
    CReaderPortMgr::SetDisplayContrast("HW5", 0);
    EXPECT_EQ(CReaderPortMgr::ContrastLevelToValue("HW5"), 48);
    CReaderPortMgr::SetDisplayContrast("HW5", 6);
    // Contrast uses the same formula but has levels up to 6: 48 - 8 * 6 = 0. So 7 is the first
    // level that falls back to 3.
    EXPECT_EQ(CReaderPortMgr::ContrastLevelToValue("HW5"), 0);
    CReaderPortMgr::SetDisplayContrast("HW5", 7);
    EXPECT_EQ(CReaderPortMgr::GetDisplayContrast("HW5"), 3);

    EXPECT_EQ(CReaderPortMgr::GetDisplayTimeout("HW1"), 0u);
    CReaderPortMgr::SetDisplayTimeout("HW1", 30);
    EXPECT_EQ(CReaderPortMgr::GetDisplayTimeout("HW1"), 30u);

    EXPECT_EQ(CReaderPortMgr::GetBacklightText(5), "DEVCENTER_RPM_DISPLAY_BACKLIGHT_5");
    EXPECT_EQ(CReaderPortMgr::GetContrastText(6), "DEVCENTER_RPM_DISPLAY_CONTRAST_6");
    EXPECT_EQ(CReaderPortMgr::GetContrastText(7), "DEVCENTER_RPM_DISPLAY_CONTRAST_UNKNOWN");
    EXPECT_EQ(CReaderPortMgr::GetBacklightText(6), "DEVCENTER_RPM_DISPLAY_CONTRAST_UNKNOWN");
}

TEST_F(ReaderConfigTest, SuiteValuesAndTestLogs) {
    // Nothing is stored yet, so this is the default TRUE; the biometric flag and GetUsePcSc
    // default to FALSE.
    EXPECT_TRUE(CReaderPortMgr::GetUseBiometricPv());
    CReaderPortMgr::SetUseBiometricPv(0);
    EXPECT_FALSE(CReaderPortMgr::GetUseBiometricPv());
    EXPECT_FALSE(CReaderPortMgr::GetBiometricFlag());
    CReaderPortMgr::SetBiometricFlag();
    EXPECT_TRUE(CReaderPortMgr::GetBiometricFlag());
    EXPECT_FALSE(CReaderPortMgr::GetUsePcSc());

    EXPECT_EQ(CReaderPortMgr::GetLastSerPort(FALSE), 1);
    CReaderPortMgr::SetLastSerPort(4);
    // The user's value is kept apart from the machine's: TRUE reads 1000 from here, while FALSE
    // still gives the 4 set above.
    registry_values::WriteDword(Root::User, kUsbLine, "LastSerPort", 1000);
    EXPECT_EQ(CReaderPortMgr::GetLastSerPort(FALSE), 4);
    EXPECT_EQ(CReaderPortMgr::GetLastSerPort(TRUE), 1000);

    // One entry becomes two values named after its number, text T1000 and status S1000. A null
    // text is stored as an empty one.
    EXPECT_TRUE(CReaderPortMgr::WriteTestLog(3, 1000, 2, nullptr));
    EXPECT_TRUE(CReaderPortMgr::WriteTestLog(3, 1, 0, "OK"));
    const std::string log = kUsbLine + "\\TestLog";
    EXPECT_EQ(registry_values::GetText(Root::Machine, log, "T1000", "-"), "");
    EXPECT_EQ(registry_values::GetDword(Root::Machine, log, "S1000", 9), 2u);
    EXPECT_EQ(registry_values::GetText(Root::Machine, log, "T1", "-"), "OK");
    // The log belongs to the line, not to a reader: deleting it through reader 2 removes the USB
    // line's entries.
    EXPECT_TRUE(CReaderPortMgr::DeleteTestLogOfReader(2));
    EXPECT_EQ(registry_values::GetText(Root::Machine, log, "T1", "-"), "-");

    // PCSC_02 is the second USB reader, id 3. No vendor is stored, so that reads as empty.
    registry_values::WriteText(Root::Machine, kUsbLine + "\\PCSC_02", "PcscName", "My Reader");
    EXPECT_EQ(CReaderPortMgr::GetPcscName(3), "My Reader");
    EXPECT_EQ(CReaderPortMgr::GetPcscVendor(3), "");

    EXPECT_EQ(CReaderPortMgr::GetVSerPortActive(), 0u);
    // The value name holds the number in two digits, so 3 looks up ReaderID03.
    registry_values::WriteDword(Root::Machine, kProduct + "\\VSerPorts", "ReaderID03", 5);
    EXPECT_EQ(CReaderPortMgr::GetVSerPortReaderId(3), 5u);
}

}  // namespace
