// The serial-port search against simulated readers and silent ports on terminal pairs: the order
// of the ports, the probe, the open through the platform library and the port remembered.
#include "rdrlink32/platforms/serial_search.h"

#include "common/cardaccess/reader_port_mgr.h"
#include "common/system/registry_values.h"
#include "rdrlink32/lines/ct_api_bcs_usb.h"
#include "simulator/serial/sim_serial_port.h"
#include "testing/fake_clock.h"
#include "testing/rdrlink32/platform_test_reader.h"
#include "testing/rdrlink32/reader_test_fixture.h"

namespace rdrlink_test {
namespace {

using registry_values::Root;

class SerialSearchTest : public ReaderTest {
protected:
    void SetUp() override {
        InstallPadcore(root(), KAVIRA_PADCORE32);
        reader_.SetDebugOutput(&channel_);
    }
    void SetLineValue(Root where, const char* name, DWORD value) {
        ASSERT_TRUE(registry_values::WriteDword(where, CReaderPortMgr::GetLineKey(eReaderLineUsb), name, value));
    }
    // The ports tried, in order, from the log.
    std::string Tried() {
        std::string log = channel_.Log(), order;
        for (std::size_t at = 0; (at = log.find("Versuche nun Port <", at)) != std::string::npos; ++at)
            order += log.substr(at + 19, log.find('>', at) - at - 19) + " ";
        return order;
    }
    BOOL Search() { return CSerialReaderSearch(reader_.Platform(), &channel_).SearchSerialReader(); }

    testing_support::FakeClock clock_;  // the pauses before an open pass at once
    PlatformTestReader reader_{8, ""};
};

TEST_F(SerialSearchTest, FindsTheAnsweringPortSkipsSilentOnesAndRemembersIt) {
    auto silent = sim::SimSerialPort::ServeCom(1, "tpx");
    silent->SetSilent(true);
    auto reader = sim::SimSerialPort::ServeCom(2, "tpx");

    ASSERT_TRUE(Search());
    EXPECT_EQ(Tried(), "1 2 ");
    // The silent port's probe ended by itself within its bound: no answer, not a time-out.
    EXPECT_NE(channel_.Log().find(" - Port:  1 - Leser: 8"), std::string::npos);
    EXPECT_NE(channel_.Log().find("\xDC" "berspringe Port 1 (wurde ja schon getestet)"), std::string::npos);
    EXPECT_NE(channel_.Log().find("Delay: 8000 ms"), std::string::npos);
    EXPECT_EQ(reader_.Platform().GetKind(), 5u);
    EXPECT_EQ(reader_.Platform().GetDeviceName(), "\\\\.\\COM2");
    EXPECT_TRUE(reader_.Platform().IsOpen());
    EXPECT_EQ(CReaderPortMgr::GetLastSerPort(FALSE), 2);
    EXPECT_EQ(reader->Probes(), 1);

    // The next search tries the remembered port first and finds the reader there at once.
    reader_.Platform().ClosePlatformReader();
    channel_.Clear();
    ASSERT_TRUE(Search());
    EXPECT_EQ(Tried(), "2 ");
    EXPECT_EQ(reader->Probes(), 2);
}

TEST_F(SerialSearchTest, CcidReaderOpensThroughItsLibrary) {
    SetLineValue(Root::Machine, "LastSerPort", 4);
    auto reader = sim::SimSerialPort::ServeCom(4, "vinta-a");
    ASSERT_TRUE(Search());
    EXPECT_NE(channel_.Log().find("Delay: 2000 ms"), std::string::npos);
    EXPECT_EQ(reader_.Platform().GetKind(), 6u);
    // The reader answers through the CCID library.
    BYTE dad = 1, sad = 2, answer[64];
    WORD length = sizeof answer;
    signed char result = -1;
    const BYTE status[] = {0x20, 0x13, 0x00, 0x80, 0x00};
    EXPECT_TRUE(reader_.Platform().TransmitRaw(dad, sad, status, sizeof status, answer, length, result));
    EXPECT_EQ(HexBytes(answer, length), "80 01 00 90 00 ");
}

TEST_F(SerialSearchTest, PortOrderBySettings) {
    const struct {
        const char* name;
        DWORD machineLast, userLast, highest;  // 0xFFFF: not set
        const char* tried;
    } cases[] = {
        {"remembered port first, then 1 and 2", 3, 0xFFFF, 0xFFFF, "3 1 2 "},
        {"remembered port 1 is not tried twice", 1, 0xFFFF, 0xFFFF, "1 2 "},
        {"search switched off", 0, 0xFFFF, 0xFFFF, ""},
        {"the user's setting decides", 1000, 4, 3, "4 1 2 3 "},
        {"a wider search", 2, 0xFFFF, 4, "2 1 3 4 "},
    };
    for (const auto& c : cases) {
        registry_values::DeleteKey(Root::Machine, CReaderPortMgr::GetLineKey(eReaderLineUsb));
        registry_values::DeleteKey(Root::User, CReaderPortMgr::GetLineKey(eReaderLineUsb));
        SetLineValue(Root::Machine, "LastSerPort", c.machineLast);
        if (c.userLast != 0xFFFF) SetLineValue(Root::User, "LastSerPort", c.userLast);
        if (c.highest != 0xFFFF) SetLineValue(Root::Machine, "SearchSerPort", c.highest);
        channel_.Clear();
        EXPECT_FALSE(Search()) << c.name;
        EXPECT_EQ(Tried(), c.tried) << c.name;
    }
    EXPECT_NE(channel_.Log().find("Wert <SearchSerPort> in Registry gefunden"), std::string::npos);
}

// Reader 1 without a USB reader finds a platform reader on the serial ports; other numbers do not look.
TEST_F(SerialSearchTest, ReaderOneWithoutAUsbReaderOpensTheOneOnASerialPort) {
    auto reader = sim::SimSerialPort::ServeCom(1, "tpx");
    CCtApiBcsUsb second(2);
    second.SetDebugOutput(&channel_);
    EXPECT_FALSE(second.DetectReaderType());
    EXPECT_EQ(reader->Probes(), 0);

    CCtApiBcsUsb first(1);
    first.SetDebugOutput(&channel_);
    ASSERT_TRUE(first.DetectReaderType());
    EXPECT_EQ(first.GetReaderKind(), 5u);
    EXPECT_EQ(first.Platform().GetDeviceName(), "\\\\.\\COM1");
    EXPECT_TRUE(first.Platform().IsOpen());
    EXPECT_EQ(reader->Probes(), 1);
}

}  // namespace
}  // namespace rdrlink_test
