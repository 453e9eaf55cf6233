// The reader's vendor control codes through the installed PC/SC service on simulated readers: the
// feature list, a PIN typed on the keypad through VERIFY_PIN_DIRECT and through START/FINISH, the
// CT-API pass-through, and the reader escape (refused outside the TRX platform).
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "common/data/mem_block.h"
#include "platform/scard/winscard.h"
#include "testing/eventually.h"
#include "testing/scard_exchange.h"
#include "testing/served_vinta.h"
#include "testing/temp_root.h"

namespace {

constexpr DWORD kExecCtapi = 0x313074, kReaderOptions = 0x31307C, kGetFeatureRequest = 0x313520;
constexpr DWORD kVerifyPinStart = 0x3136B4, kVerifyPinFinish = 0x3136B8, kGetKeyPressed = 0x3136C4;
constexpr DWORD kVerifyPinDirect = 0x3136C8;

// A format-2 VERIFY of PIN reference 1 (BCD, byte unit at position 1), the reader's own time-out.
constexpr const char* kVerifyStructure =
    "00 00 89 47 04 0C 04 02 01 07 04 00 00 00 00 0D 00 00 00 00 20 00 01 08 24 FF FF FF FF FF FF FF";

class CardsvcVendorTest : public testing_support::TempRootTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(vinta_.Start()) << vinta_.Error();
        ASSERT_TRUE(vinta_.Connect()) << vinta_.Error();
        reader_ = vinta_.Reader();
    }
    // The control code's answer as hex text, or "error <code>".
    std::string Control(DWORD code, const char* inputHex = "") {
        const CMemBlock input(inputHex);
        BYTE out[1024];
        DWORD got = 0;
        const LONG result = SCardControl(vinta_.Card(), code, input.GetData(), input.GetLength(), out, sizeof out, &got);
        if (result != SCARD_S_SUCCESS) return "error " + std::to_string(result);
        return testing_support::HexBytes(out, got);
    }
    // Waits until the reader asks for the PIN, then presses the keys.
    void KeysAtThePrompt(const std::string& keys) {
        ASSERT_TRUE(testing_support::Eventually([&] {
            auto lines = sim_.Control().Display(reader_);
            return lines && (*lines)[0].find("PIN") != std::string::npos;
        })) << "no PIN prompt on the reader";
        ASSERT_TRUE(sim_.Control().PressKeys(reader_, keys));
    }
    // The control code run while the keys are pressed at the reader's prompt.
    std::string ControlWithKeys(DWORD code, const char* inputHex, const std::string& keys) {
        auto answer = std::async(std::launch::async, [&] { return Control(code, inputHex); });
        KeysAtThePrompt(keys);
        return answer.get();
    }

    testing_support::ServedVinta vinta_{root()};
    testing_support::SimUsbRoot& sim_ = vinta_.Sim();
    testing_support::InstalledCardService& service_ = vinta_.Service();
    std::uint32_t reader_ = 0;
};

TEST_F(CardsvcVendorTest, FeatureListPassThroughAndEscape) {
    // A vinta: reader class 3 with the display module, then the terminal commands.
    const std::string features = Control(kGetFeatureRequest);
    EXPECT_EQ(features,
              "06 04 00 31 36 C8 07 04 00 31 36 CC 0A 04 00 31 36 D8 0F 04 00 31 36 EC 10 04 00 31 36 F0 "
              "11 04 00 31 36 F4 08 04 00 31 36 D0 09 04 00 31 36 D4 ");
    // The reader's identification through the pass-through: result 0, the addresses after the call.
    const std::string id = Control(kExecCtapi, "01 02 20 13 00 46 00");
    EXPECT_EQ(id.substr(0, 12), "00 02 01 46 ") << id;
    EXPECT_NE(id.find("58 41 56 52 4E "), std::string::npos) << id;
    EXPECT_EQ(id.substr(id.size() - 6), "90 00 ");
    // Too short, and a destination that is the service's own (the statuses as Windows errors).
    EXPECT_EQ(Control(kExecCtapi, "01 02"), "error 1");
    EXPECT_EQ(Control(kExecCtapi, "65 02 20 13 00 46 00"), "error 87");
    // The reader escape is the TRX platform's only.
    EXPECT_NE(Control(kReaderOptions, "01 00 00 01 31 00 FF").rfind("error", 0), std::string::npos);
}

TEST_F(CardsvcVendorTest, VerifyPinDirectRightWrongAndCancelled) {
    EXPECT_EQ(ControlWithKeys(kVerifyPinDirect, kVerifyStructure, "1234o"), "90 00 ");
    EXPECT_EQ(ControlWithKeys(kVerifyPinDirect, kVerifyStructure, "9999o"), "63 C2 ");
    EXPECT_EQ(ControlWithKeys(kVerifyPinDirect, kVerifyStructure, "12c"), "64 01 ");
    // The cancel key came through the reader's key words.
    EXPECT_EQ(Control(kGetKeyPressed), "1B ") << service_.Log("PC-SC USB01", 20000);
    // The PIN never reaches the service's log.
    const std::string log = service_.Log("PC-SC USB01", 1000000);
    EXPECT_NE(log.find("CM_IOCTL_FEATURE_VERIFY_PIN_DIRECT"), std::string::npos);
    EXPECT_EQ(log.find("24 12 34 FF"), std::string::npos);
}

TEST_F(CardsvcVendorTest, StartAndFinishWithFinishCalledEarly) {
    EXPECT_EQ(Control(kVerifyPinStart, kVerifyStructure), "");
    // A second START while the PIN is typed is refused.
    EXPECT_EQ(Control(kVerifyPinStart, kVerifyStructure).rfind("error", 0), 0u);
    // FINISH before the PIN is typed waits for it.
    auto finish = std::async(std::launch::async, [&] { return Control(kVerifyPinFinish); });
    KeysAtThePrompt("1234o");
    EXPECT_EQ(finish.get(), "90 00 ");
    // Nothing started any more.
    EXPECT_EQ(Control(kVerifyPinFinish).rfind("error", 0), 0u);
}

}  // namespace
