// The PIN-pad platform readers' firmware store: a firmware file taken in order, checked by the
// firmware authority's signature, and the restart with its version; the transfers it refuses.
#include <gtest/gtest.h>

#include <string>

#include "simulator/core/apdu.h"
#include "simulator/core/ct_terminal.h"
#include "testing/firmware/firmware_package.h"

namespace sim {
namespace {

// Low byte first, as the store reads it: 300 (0x012C) becomes 2C 01 00 00.
Bytes Le32(std::size_t value) {
    Bytes out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    return out;
}

// Drives the store through a whole terminal with a silent logger, so the tests also cover the way
// commands reach it.
class FirmwareStoreTest : public ::testing::Test {
protected:
    explicit FirmwareStoreTest(const char* model = "tpx") : terminal_(*FindModel(model), [](const std::string&) {}) {}

    std::string Do(const Bytes& command) {
        // A missing answer becomes the text "pending", which matches no expected status and so
        // shows up plainly in a failed comparison.
        auto a = terminal_.Command(unit::kTerminal, command, 1000);
        return a ? HexText(a->bytes) : "pending";
    }
    std::string Do(const std::string& hex) { return Do(ParseHex(hex)); }
    std::string Open(std::size_t length) {
        Bytes c = ParseHex("FF B6 00 00 04");
        const Bytes n = Le32(length);
        c.insert(c.end(), n.begin(), n.end());
        return Do(c);
    }
    std::string Piece(std::size_t offset, const std::string& bytes) {
        // The one-byte Lc counts the four offset bytes too, so a piece can hold at most 251 bytes;
        // 240 gives F4.
        Bytes c = {0xFF, 0xB7, 0x00, 0x00, static_cast<std::uint8_t>(bytes.size() + 4)};
        const Bytes at = Le32(offset);
        c.insert(c.end(), at.begin(), at.end());
        c.insert(c.end(), bytes.begin(), bytes.end());
        return Do(c);
    }
    // The whole file in 240-byte pieces, then the check.
    std::string Transfer(const std::string& file) {
        // A refused opening is returned as it is, while a refused piece adds its offset, so a
        // failure tells which step stopped the transfer.
        if (const std::string opened = Open(file.size()); opened != "90 00") return opened;
        for (std::size_t offset = 0; offset < file.size(); offset += 240) {
            // substr cuts the last piece to what is left: 600 bytes go as 240, 240 and 120.
            const std::string answer = Piece(offset, file.substr(offset, 240));
            if (answer != "90 00") return answer + " at " + std::to_string(offset);
        }
        return Do("FF B8 00 00");
    }

    CtTerminal terminal_;
};

TEST_F(FirmwareStoreTest, TakesASignedFileAndRestartsWithItsVersion) {
    const std::string image = testing_firmware::FirmwareImage("4.1.3", 20000);
    EXPECT_FALSE(terminal_.RestartPending());
    EXPECT_EQ(Transfer(testing_firmware::TpxFirmwareFile(image)), "90 00");
    // Taking the version clears it, which the next line confirms.
    EXPECT_EQ(terminal_.TakeRestart(), "4.1.3");
    EXPECT_FALSE(terminal_.RestartPending());
    // The reader's other commands still answer.
    EXPECT_EQ(Do("20 13 01 80 00"), "80 01 00 90 00");
}

TEST_F(FirmwareStoreTest, RefusesAForeignSignatureAndAnImageWithoutItsMagic) {
    const std::string image = testing_firmware::FirmwareImage("4.1.3", 3000);
    // With false the file carries a signature of other bytes.
    EXPECT_EQ(Transfer(testing_firmware::TpxFirmwareFile(image, false)), "69 82");
    std::string unnamed = image;
    unnamed[0] = 'X';
    // The altered image is signed as it now stands, so the missing magic alone causes the refusal.
    // Both cases answer 69 82, and the host cannot tell them apart.
    EXPECT_EQ(Transfer(testing_firmware::TpxFirmwareFile(unnamed)), "69 82");
    EXPECT_FALSE(terminal_.RestartPending());
}

TEST_F(FirmwareStoreTest, TransfersItRefuses) {
    const std::string file = testing_firmware::TpxFirmwareFile(testing_firmware::FirmwareImage("4.1.3", 600));
    EXPECT_EQ(Piece(0, file.substr(0, 240)), "69 85") << "a piece before the transfer is opened";
    EXPECT_EQ(Do("FF B8 00 00"), "69 85") << "the check before the transfer is opened";
    // The least accepted length is 135: 7 bytes of magic and version and 128 of signature.
    EXPECT_EQ(Open(100), "6A 80") << "shorter than an image with its signature";
    // One byte past the limit, which itself is still accepted.
    EXPECT_EQ(Open(kLoaderMemory + 1), "6A 84") << "more than the store holds";
    EXPECT_EQ(Do("FF B6 00 00 02 01 02"), "67 00") << "a length of two bytes";
    // The announced length, 256, would be accepted, so only P1 can cause this answer.
    EXPECT_EQ(Do("FF B6 01 00 04 00 01 00 00"), "6A 86") << "P1 not 0";

    // A piece out of place ends the transfer: the next piece finds none open.
    ASSERT_EQ(Open(file.size()), "90 00");
    EXPECT_EQ(Piece(0, file.substr(0, 240)), "90 00");
    // 240 bytes are held, so 240 is the only offset the store would take.
    EXPECT_EQ(Piece(480, file.substr(480, 100)), "6A 80");
    // This offset would have been right before the bad piece; 69 85 instead of 90 00 shows that
    // the transfer is gone.
    EXPECT_EQ(Piece(240, file.substr(240, 240)), "69 85");

    // More than announced, and the check before the whole file came.
    ASSERT_EQ(Open(300), "90 00");
    EXPECT_EQ(Piece(0, file.substr(0, 240)), "90 00");
    // The offset is right, but 240 + 61 = 301 is one more than the 300 announced.
    EXPECT_EQ(Piece(240, file.substr(240, 61)), "6A 80");
    ASSERT_EQ(Open(file.size()), "90 00");
    EXPECT_EQ(Piece(0, file.substr(0, 240)), "90 00");
    // The transfer is open here, so 69 85 comes from the missing bytes, though a check with no
    // transfer open answers the same.
    EXPECT_EQ(Do("FF B8 00 00"), "69 85");
    EXPECT_FALSE(terminal_.RestartPending());
}

// Opens a 4096-byte transfer on a fresh terminal of each model. A reader without the store answers
// 6D 00, as to an unknown instruction, and the last check ties the firmwareStore flag to the TPX
// type code, so a new model has to set both alike.
TEST(FirmwareStoreModelsTest, OnlyThePinPadPlatformReadersHaveAStore) {
    for (const char* name : {"tpx", "tpx-kesp", "pinpad-a", "vinta", "vinta-a", "basic"}) {
        const ReaderModel& model = *FindModel(name);
        CtTerminal terminal(model, [](const std::string&) {});
        const auto answer = terminal.Command(unit::kTerminal, ParseHex("FF B6 00 00 04 00 10 00 00"), 1000);
        ASSERT_TRUE(answer);
        EXPECT_EQ(HexText(answer->bytes), model.firmwareStore ? "90 00" : "6D 00") << name;
        EXPECT_EQ(model.firmwareStore, model.typeCode == "TPX") << name;
    }
}

}  // namespace
}  // namespace sim
