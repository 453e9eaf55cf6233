// The readers of the CCID platform (class 6: the vinta (a) and the Lumen) through the installed PC/SC
// service: the only reader of the root, taken over through the platform's reader library, its reader
// information read whole (the serial number attribute comes from it), a PC/SC program that selects
// and reads a file of the card, and the reader's escape through the platform's reader library.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "platform/scard/winscard.h"
#include "testing/eventually.h"
#include "testing/scard_exchange.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"

namespace {

struct Model {
    const char* name;
    const char* test;
    // The serial number in the reader's information record.
    const char* serial;
};
void PrintTo(const Model& model, std::ostream* out) { *out << model.name; }

class CardsvcTrxTest : public testing_support::TempRootTest, public testing::WithParamInterface<Model> {
protected:
    void TearDown() override { served_.Stop(); }
    testing_support::ServedVinta served_{root()};
};

TEST_P(CardsvcTrxTest, TheOnlyReaderIsServedWithItsReaderInformationAndItsCardAnswers) {
    ASSERT_TRUE(served_.PlugReader("processor", "", GetParam().name)) << served_.Error();
    ASSERT_TRUE(served_.StartService()) << served_.Error();
    ASSERT_TRUE(served_.Connect({}, std::chrono::seconds(30)))
        << served_.Error() << "\n--- reader library:\n" << served_.Service().Log("CARDSVC USB01", 3000);
    EXPECT_EQ(testing_support::TransmitT1(served_.Card(), {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02}), "90 00 ");
    EXPECT_EQ(testing_support::TransmitT1(served_.Card(), {0x00, 0xB0, 0x00, 0x00, 0x0A}),
              "5A 08 67 28 00 00 12 34 56 78 90 00 ");

    // SCARD_ATTR_VENDOR_IFD_SERIAL_NO: the 11 bytes of the record's serial number field.
    BYTE serial[64];
    DWORD length = sizeof serial;
    ASSERT_EQ(SCardGetAttrib(served_.Card(), 0x10103, serial, &length), SCARD_S_SUCCESS) << served_.ServiceLog();
    ASSERT_EQ(length, 11u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(serial)), GetParam().serial);

    // The reader escape (the reader options): the display time-out set and read back, in seconds.
    const auto option = [&](std::vector<BYTE> input) {
        BYTE out[64];
        DWORD got = 0;
        const LONG result = SCardControl(served_.Card(), 0x31307C, input.data(), static_cast<DWORD>(input.size()),
                                         out, sizeof out, &got);
        return result != SCARD_S_SUCCESS ? "error " + std::to_string(result) : testing_support::HexBytes(out, got);
    };
    EXPECT_EQ(option({0x01, 0x00, 0x00, 0x01, 0x32, 0x00, 0x0A}), "00 00 00 00 0A ") << served_.ServiceLog();
    EXPECT_EQ(option({0x01, 0x00, 0x00, 0x01, 0x32, 0x00, 0xFF}), "00 00 00 00 0A ");
}

// Plugged while the service serves a vinta: the next reader thread takes the vinta (a) over on port 53.
TEST_F(CardsvcTrxTest, PluggedAfterAVintaItIsServedBesideIt) {
    ASSERT_TRUE(served_.Start()) << served_.Error();
    ASSERT_TRUE(served_.Connect()) << served_.Error();
    const auto second = served_.Sim().Plug("vinta-a");
    ASSERT_TRUE(second) << served_.Sim().Error();
    ASSERT_TRUE(served_.Sim().Control().InsertCard(*second, "processor"));
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    ASSERT_TRUE(testing_support::Eventually([&] {
        return SCardConnectA(served_.Context(), "VARNOX Kavira pinpad/vinta USB 53", SCARD_SHARE_SHARED,
                             SCARD_PROTOCOL_T1, &card, &protocol) == SCARD_S_SUCCESS;
    })) << served_.Service().Log("PC-SC USB02");
    EXPECT_EQ(testing_support::TransmitT1(card, {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x02}), "90 00 ");
    SCardDisconnect(card, SCARD_LEAVE_CARD);
}

INSTANTIATE_TEST_SUITE_P(Class6, CardsvcTrxTest,
                         testing::Values(Model{"vinta-a", "VintaA", "SN04054528"}, Model{"lumen", "Lumen", "SN29396911"}),
                         [](const auto& info) { return std::string(info.param.test); });

}  // namespace
