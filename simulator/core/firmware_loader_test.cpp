// The firmware loader at the module unit: unlock, key information, erase, pieces (16-bit offsets
// and the offset object beyond), authentication by the firmware authority and the restart it asks for.
#include <gtest/gtest.h>

#include <string>

#include "simulator/core/apdu.h"
#include "simulator/core/ct_terminal.h"
#include "testing/firmware/firmware_package.h"

namespace sim {
namespace {

class FirmwareLoaderTest : public ::testing::Test {
protected:
    explicit FirmwareLoaderTest(const char* model = "vinta") : terminal_(*FindModel(model), [](const std::string&) {}) {}

    std::string Do(const Bytes& command) {
        auto a = terminal_.Command(unit::kModules, command, 1000);
        return a ? HexText(a->bytes) : "pending";
    }
    std::string Do(const std::string& hex) { return Do(ParseHex(hex)); }
    // The image in 240-byte pieces: 00 D6 with the offset in P1 P2 up to 0xFFFF, beyond it 00 D7 with
    // the offset object 54 and the data object 53.
    std::string Write(const std::string& image) {
        for (std::size_t offset = 0; offset < image.size(); offset += 240) {
            const std::size_t n = std::min<std::size_t>(240, image.size() - offset);
            Bytes c;
            if (offset <= 0xFFFF) {
                c = {0x00, 0xD6, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
                     static_cast<std::uint8_t>(n)};
            } else {
                c = {0x00, 0xD7, 0x00, 0x00, static_cast<std::uint8_t>(n + 8), 0x54, 0x03,
                     static_cast<std::uint8_t>(offset >> 16), static_cast<std::uint8_t>(offset >> 8),
                     static_cast<std::uint8_t>(offset), 0x53, 0x81, static_cast<std::uint8_t>(n)};
            }
            c.insert(c.end(), image.begin() + static_cast<std::ptrdiff_t>(offset),
                     image.begin() + static_cast<std::ptrdiff_t>(offset + n));
            const std::string answer = Do(c);
            if (answer != "90 00") return answer + " at " + std::to_string(offset);
        }
        return "90 00";
    }
    std::string Authenticate(const std::string& signature) {
        Bytes c = ParseHex("00 88 01 02 84 5F 37 81 80");
        c.insert(c.end(), signature.begin(), signature.end());
        return Do(c);
    }

    CtTerminal terminal_;
};

TEST_F(FirmwareLoaderTest, AcceptsASignedImageAndRestartsWithItsVersion) {
    EXPECT_EQ(Do("00 A4 06 00 00"), "69 82");  // locked until the loader code
    EXPECT_EQ(Do("00 20 00 00 04 4B 56 4C 44"), "90 00");
    EXPECT_EQ(Do("00 A4 00 D0"), "90 00");
    EXPECT_EQ(Do("20 13 00 00"), "DC 02 02 03 90 00");
    EXPECT_EQ(Do("00 A4 06 00 00"), "90 00");
    EXPECT_EQ(Do("00 0E 01 00"), "90 00");
    // 256 KB: the pieces beyond 64 KB carry their offset in the offset object.
    const std::string image = testing_firmware::FirmwareImage("3.4.13", 256 * 1024);
    EXPECT_EQ(Write(image), "90 00");
    EXPECT_EQ(terminal_.Loader().ImageSize(), image.size());
    EXPECT_FALSE(terminal_.Loader().RestartPending());
    EXPECT_EQ(Authenticate(testing_firmware::SignFirmware(image)), "90 00");
    EXPECT_EQ(terminal_.Loader().TakeRestart(), "3.4.13");
    // The module unit's own commands still answer after the loader.
    EXPECT_EQ(Do("00 A4 00 00"), "90 00");
}

TEST_F(FirmwareLoaderTest, RefusesAForeignSignatureAndRefusedPieces) {
    Do("00 20 00 00 04 4B 56 4C 44");
    Do("00 A4 06 00 00");
    EXPECT_EQ(Write("x"), "69 85 at 0");  // nothing written before ERASE
    Do("00 0E 01 00");
    terminal_.Loader().RefuseNextPieces(2);
    const std::string image = testing_firmware::FirmwareImage("3.4.13", 1000);
    EXPECT_EQ(Write(image), "63 00 at 0");
    EXPECT_EQ(Write(image), "63 00 at 0");
    EXPECT_EQ(Write(image), "90 00");
    EXPECT_EQ(Authenticate(testing_firmware::SignFirmware(image + "x")), "69 82");
    EXPECT_FALSE(terminal_.Loader().RestartPending());
    // A wrong code leaves the loader locked; four zero bytes reset the mask.
    EXPECT_EQ(Do("00 20 00 00 04 01 02 03 04"), "63 00");
    EXPECT_EQ(Do("00 A4 06 00 00"), "69 82");
    EXPECT_EQ(Do("00 20 00 00 04 00 00 00 00"), "90 00");
}

class V04LoaderTest : public FirmwareLoaderTest {
protected:
    V04LoaderTest() : FirmwareLoaderTest("vinta-04") {}
};

TEST_F(V04LoaderTest, SelectsWithoutTheCodeAndHasNoKeyInformation) {
    EXPECT_EQ(Do("00 A4 06 00 00"), "6D 00");
    EXPECT_EQ(Do("00 A4 FF 00 00"), "90 00");
    EXPECT_EQ(Do("00 0E 01 00"), "90 00");
    const std::string image = testing_firmware::FirmwareImage("0.4.8", 700);
    EXPECT_EQ(Write(image), "90 00");
    EXPECT_EQ(Authenticate(testing_firmware::SignFirmware(image)), "90 00");
    EXPECT_EQ(terminal_.Loader().TakeRestart(), "0.4.8");
}

class NoLoaderTest : public FirmwareLoaderTest {
protected:
    NoLoaderTest() : FirmwareLoaderTest("vinta-a") {}
};

TEST_F(NoLoaderTest, AReaderWithoutLoaderAnswersAsItsModuleUnit) {
    EXPECT_EQ(Do("00 20 00 00 04 4B 56 4C 44"), "6D 00");
    EXPECT_EQ(Do("00 A4 06 00 00"), "6D 00");
    EXPECT_EQ(Do("00 88 01 02 00"), "6D 00");
}

}  // namespace
}  // namespace sim
