// The USB reader object apart from a device: the reader kind from the driver's product id and
// text, and what an object without a reader answers.
#include <gtest/gtest.h>

#include "rdrlink32/lines/ct_api_bcs_usb.h"
#include "testing/rdrlink32/reader_test_fixture.h"

namespace rdrlink_test {
namespace {

TEST(CtApiBcsUsbKind, FromProductIdAndText) {
    struct Case {
        WORD product;
        const char* text;
        DWORD kind;
    } cases[] = {
        {0x0100, "Kavira pinpad (a) USB", CCtApiBcsUsb::kKindTpx},
        {0x0100, "Kavira vinta USB", CCtApiBcsUsb::kKindBlock},
        {0x0100, "", CCtApiBcsUsb::kKindBlock},
        {0x0300, "Kavira kesp pinpad", CCtApiBcsUsb::kKindTpxKesp},
        {0x0300, "Kavira pinpad (a) plus", CCtApiBcsUsb::kKindTpx},
        {0x0200, "Kavira vinta (a) USB", CCtApiBcsUsb::kKindCcid},
        {0x9102, "Kavira Lumen", CCtApiBcsUsb::kKindCcid},
    };
    for (const Case& c : cases) EXPECT_EQ(CCtApiBcsUsb::KindOf(c.product, c.text), c.kind) << c.text;
}

class CtApiBcsUsbTest : public ReaderTest {};

TEST_F(CtApiBcsUsbTest, WithoutItsDriverTheReaderDoesNotOpen) {
    CCtApiBcsUsb reader(3);
    EXPECT_EQ(reader.GetReaderId(), 4);
    EXPECT_EQ(reader.GetReaderKind(), CCtApiBcsUsb::kKindUnknown);
    EXPECT_EQ(reader.GetDeviceName(), "\\\\.\\rdrwireu03\\vrnx_usb");
    EXPECT_EQ(reader.CtInit(1, 54), ERR_HTSI);
    EXPECT_FALSE(reader.HasDevice());
}

TEST_F(CtApiBcsUsbTest, InternalCloseOfAReaderWhoseKindWasNeverFoundFails) {
    // Nothing is open, nothing can be closed: the vendor close says so instead of answering 90 00.
    CCtApiBcsUsb reader(3);
    reader.SetDebugOutput(&channel_);
    ASSERT_EQ(reader.GetReaderKind(), CCtApiBcsUsb::kKindUnknown);
    Bytes command = Hex("FF B0 02 00");
    BYTE buffer[32] = {};
    WORD lenr = sizeof buffer;
    signed char result = 0;
    BYTE dad = 1, sad = 2;
    CCtRequestObj request(1, dad, sad, static_cast<WORD>(command.size()), command.data(), lenr, buffer, result);
    EXPECT_TRUE(reader.HandleCtRequest(request));
    EXPECT_EQ(request.GetStatus(), 0x6400u);
    EXPECT_EQ(request.GetResult(), CT_OK);
    EXPECT_NE(channel_.Log().find("Internal Close FEHLER"), std::string::npos) << channel_.Log();
    EXPECT_EQ(channel_.Log().find("Internal Close OK"), std::string::npos) << channel_.Log();
}

}  // namespace
}  // namespace rdrlink_test
