/*
 * Checks the loader commands byte for byte against hex text, and the chunked writes by putting the
 * image together again from the pieces. Images are counting patterns, so a lost or shifted piece
 * shows up in the comparison. The signed file is built by hand with two records, then split,
 * searched and used for an authentication command, and its count is overwritten with values too
 * large for it.
 */
#include "devcenter/updates/hardware/firmware_loader_apdus.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>

namespace {

// Steps by three characters, two digits and one separator, so the text needs exactly one space
// between bytes.
LoaderCommand Hex(const std::string& text) {
    LoaderCommand bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 3) bytes.push_back(static_cast<BYTE>(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The values count up and wrap after 255, so neighbouring 240-byte pieces start with different
// bytes: 00, F0, E0 and so on.
LoaderCommand Image(std::size_t size) {
    LoaderCommand image(size);
    std::iota(image.begin(), image.end(), BYTE{0});
    return image;
}

TEST(FirmwareLoader, FixedCommands) {
    EXPECT_EQ(LoaderVerifyCommand({0xA1, 0xB2, 0xC3, 0xD4}), Hex("00 20 00 00 04 A1 B2 C3 D4"));
    EXPECT_EQ(LoaderVerifyCommand({0, 0, 0, 0}), Hex("00 20 00 00 04 00 00 00 00"));
    EXPECT_EQ(KeyInfoSelectCommand(), Hex("00 A4 00 D0"));
    EXPECT_EQ(KeyInfoReadCommand(), Hex("20 13 00 00"));
    EXPECT_EQ(LoaderSelectCommand(false), Hex("00 A4 06 00 00"));
    EXPECT_EQ(LoaderSelectCommand(true), Hex("00 A4 FF 00 00"));
    EXPECT_EQ(LoaderEraseCommand(), Hex("00 0E 01 00"));
    EXPECT_EQ(DataSelectCommand(), Hex("00 A4 00 D1"));
    EXPECT_EQ(ResetCommand(0), Hex("FF 90"));
    EXPECT_EQ(ResetCommand(1), Hex("20 11 00 00"));
    EXPECT_FALSE(ResetCommand(2));
    EXPECT_EQ(ModuleSelectCommand("FW1"), Hex("00 A4 04 00 03 46 57 31"));
    EXPECT_FALSE(ModuleSelectCommand(""));
    EXPECT_FALSE(ModuleSelectCommand(std::string(256, 'x')));
    // 255 is the longest id whose length fits the single length byte; 256 above is the first one
    // refused.
    EXPECT_EQ(ModuleSelectCommand(std::string(255, 'x'))->size(), 5u + 255);
}

TEST(FirmwareLoader, KeyInformationIsTheFirstDcItemOfTheAnswer) {
    struct Case {
        const char* answer;
        const char* key;  // nullptr: none
    };
    // The second row has another tag in front and two DC items, so it proves both the search and
    // that the first match wins. The last two rows are an empty list, with only the status word,
    // and an answer too short to hold one.
    const Case cases[] = {
        {"DC 02 01 02 90 00", "01 02"},
        {"80 01 FF DC 02 03 00 DC 02 07 07 90 00", "03 00"},
        {"80 01 FF 90 00", nullptr},
        {"DC 05 01 02 90 00", nullptr},  // an item longer than the answer
        {"90 00", nullptr},
        {"00", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        LoaderCommand answer = Hex(c.answer);
        auto key = KeyInformationOfAnswer(answer.data(), answer.size());
        if (c.key == nullptr) {
            EXPECT_FALSE(key);
        } else {
            ASSERT_TRUE(key);
            EXPECT_EQ(*key, Hex(c.key));
        }
    }
}

TEST(FirmwareLoader, FirmwareGoesIn240BytePiecesAtTheirOffsets) {
    LoaderCommand image = Image(1000);  // 4 full pieces and one of 40
    ASSERT_EQ(ChunkCount(image.size(), kFirmwareChunk), 5u);
    LoaderCommand rebuilt;
    for (std::size_t i = 0; i < 5; ++i) {
        LoaderCommand command = FirmwareChunkCommand(image.data(), image.size(), i);
        std::size_t offset = i * 240;
        ASSERT_EQ(command[0], 0x00);
        ASSERT_EQ(command[1], 0xD6);
        EXPECT_EQ(command[2] * 256 + command[3], static_cast<int>(offset));
        // Four pieces of 240 make 960 bytes, which leaves 40 for the last.
        EXPECT_EQ(command[4], i < 4 ? 240 : 40);
        EXPECT_EQ(command.size(), 5u + command[4]);
        rebuilt.insert(rebuilt.end(), command.begin() + 5, command.end());
    }
    EXPECT_EQ(rebuilt, image);
    // Index 5 equals the piece count and is the first one past the end.
    EXPECT_TRUE(FirmwareChunkCommand(image.data(), image.size(), 5).empty());
}

TEST(FirmwareLoader, PiecesPast16BitsCarryTheirOffsetInAnObject) {
    // A 256 KB image: P1 P2 up to 0xFFFF, then 00 D7 with 54 03 offset and 53 81 length; the pieces
    // rebuild the image, and no offset wraps onto the start.
    const LoaderCommand image = Image(256 * 1024);
    // 262144 bytes make 1093 pieces. The first 274 use the short form, and the last holds only 64
    // bytes, so the object length appears both with and without the 81 prefix.
    ASSERT_TRUE(FirmwareImageFits(image.size()));
    LoaderCommand rebuilt(image.size());
    for (std::size_t i = 0; i < ChunkCount(image.size(), 240); ++i) {
        const LoaderCommand c = FirmwareChunkCommand(image.data(), image.size(), i);
        std::size_t offset, at;
        if (c[1] == 0xD6) {
            offset = c[2] * 256u + c[3];
            at = 5;
        } else {
            ASSERT_EQ(c[1], 0xD7);
            ASSERT_EQ((std::vector<BYTE>{c[5], c[6], c[10]}), (std::vector<BYTE>{0x54, 0x03, 0x53}));
            offset = static_cast<std::size_t>(c[7]) << 16 | static_cast<std::size_t>(c[8]) << 8 | c[9];
            // The data starts one byte later when the 81 prefix is there. The test is unambiguous
            // here because the only short piece has length 0x40.
            at = c[11] == 0x81 ? 13 : 12;
            EXPECT_EQ(c[4], c.size() - 5);
        }
        ASSERT_EQ(offset, i * 240) << i;
        EXPECT_EQ(c[1] == 0xD6, offset <= 0xFFFF);
        // Each piece is copied to the offset it carries, not appended, so a wrapped offset would
        // overwrite the start and leave a gap further on.
        std::copy(c.begin() + static_cast<std::ptrdiff_t>(at), c.end(), rebuilt.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    EXPECT_EQ(rebuilt, image);
    EXPECT_FALSE(FirmwareImageFits(0));
    // This size needs 69907 pieces, and the last would start at 16777440, above the three-byte
    // limit of 16777215.
    EXPECT_FALSE(FirmwareImageFits(kLargestPieceOffset + 241));
}

TEST(FirmwareLoader, DataImagesCarryTheirLengthFirst) {
    LoaderCommand image = Image(300);
    EXPECT_EQ(ChunkCount(image.size(), kDataChunk), 3u);
    LoaderCommand first = DataChunkCommand(image.data(), image.size(), 0);
    // 0x84 is 128 data bytes plus the 4 of the length, and 2C 01 00 00 is 300 with the low byte
    // first.
    EXPECT_EQ(LoaderCommand(first.begin(), first.begin() + 9), Hex("00 D6 00 00 84 2C 01 00 00"));
    EXPECT_EQ(first.size(), 9u + 128);
    LoaderCommand last = DataChunkCommand(image.data(), image.size(), 2);
    // 300 - 256 leaves 44 bytes, 0x2C, and no length field comes before them.
    EXPECT_EQ(LoaderCommand(last.begin(), last.begin() + 5), Hex("00 D6 00 00 2C"));
    EXPECT_EQ(LoaderCommand(last.begin() + 5, last.end()), LoaderCommand(image.begin() + 256, image.end()));
    EXPECT_TRUE(DataChunkCommand(image.data(), image.size(), 3).empty());
}

TEST(FirmwareLoader, SignatureTableAndAuthentication) {
    // Two records (keys 01 02 and 03 00), then a 5-byte image.
    LoaderCommand file = {2, 0, 0, 0};
    for (BYTE key : {0x01, 0x03}) {
        file.push_back(key);
        file.push_back(key == 0x01 ? 0x02 : 0x00);
        // Each signature is filled with the first byte of its key, so a single byte shows later
        // which record was found. The whole file is 4 + 2 * 130 + 5 = 269 bytes.
        file.insert(file.end(), 128, key);
    }
    file.insert(file.end(), {9, 8, 7, 6, 5});
    CSignedImage image;
    ASSERT_TRUE(SplitSignedImage(file.data(), file.size(), image));
    ASSERT_EQ(image.m_records.size(), 2u);
    EXPECT_EQ(LoaderCommand(image.m_pImage, image.m_pImage + image.m_nImageSize), (LoaderCommand{9, 8, 7, 6, 5}));

    // The third key shares its first byte with a stored one and differs in the second, so a lookup
    // comparing one byte would wrongly match.
    const BYTE v04[] = {0x03, 0x00}, reader[] = {0x01, 0x02}, other[] = {0x01, 0x03};
    const CSignatureRecord* record = FindSignatureRecord(image, v04, 2);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->m_pSignature[0], 0x03);
    EXPECT_NE(FindSignatureRecord(image, reader, 2), nullptr);
    EXPECT_EQ(FindSignatureRecord(image, other, 2), nullptr);
    EXPECT_EQ(FindSignatureRecord(image, reader, 1), nullptr);

    LoaderCommand authenticate = AuthenticateCommand(record->m_pSignature);
    EXPECT_EQ(LoaderCommand(authenticate.begin(), authenticate.begin() + 9), Hex("00 88 01 02 84 5F 37 81 80"));
    EXPECT_EQ(authenticate.size(), 9u + 128);
    // The last byte shows that the signature was copied to its end.
    EXPECT_EQ(authenticate.back(), 0x03);

    // Counts the file cannot hold are refused, however large.
    for (std::uint32_t count : {3u, 0xFFFFFFFFu, 0x01F81F82u}) {
        // After the count 265 bytes remain, room for two records, so 3 is the smallest count
        // refused. The last value times 130 is 2^32 + 4, which would look small to a 32-bit
        // product.
        LoaderCommand bad = file;
        for (int i = 0; i < 4; ++i) bad[i] = static_cast<BYTE>(count >> (8 * i));
        EXPECT_FALSE(SplitSignedImage(bad.data(), bad.size(), image)) << count;
    }
    // Three bytes cannot even hold the count.
    EXPECT_FALSE(SplitSignedImage(file.data(), 3, image));
    // A zero count with nothing behind it still splits, into no records and an empty image;
    // FirmwareImageFits is what refuses size 0.
    LoaderCommand none = {0, 0, 0, 0};
    ASSERT_TRUE(SplitSignedImage(none.data(), none.size(), image));
    EXPECT_TRUE(image.m_records.empty());
    EXPECT_EQ(image.m_nImageSize, 0u);
}

}  // namespace
