/*
 * Pins the behaviour of the byte block: how its capacity grows, what reads and writes outside the
 * length do, how the hex notation is written and read back, and how slices, padding, bit access
 * and text forms treat their edges. Most checks compare the block through the Hex helper, so the
 * expected texts end in a space. The file tests at the end run on a temporary root folder and
 * check both the bytes on disk and the reported error.
 */
#include "common/data/mem_block.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/base/error.h"
#include "testing/temp_root.h"

namespace {

// Writes the whole block without run notation. Every byte gives two digits and a space, the last
// one too.
std::string Hex(const CMemBlock& block) {
    std::string text;
    block.ToHexString(text, CMemBlock::kAll, FALSE);
    return text;
}

TEST(MemBlockTest, CapacityRules) {
    EXPECT_EQ(CMemBlock().GetCapacity(), 100u);
    EXPECT_EQ(CMemBlock(DWORD{7}).GetCapacity(), 7u);
    CMemBlock five("01 02 03 04 05");
    // The 14 characters of the text set the size, not the 5 bytes they yield: 14 / 2 + 10 = 17.
    EXPECT_EQ(five.GetCapacity(), 14u / 2 + 10);  // reallocated by SetHexString
    // A copy is sized by the length in use and does not inherit the spare room.
    EXPECT_EQ(CMemBlock(five).GetCapacity(), 5u);

    CMemBlock block(DWORD{4});
    block.SetLength(4);
    block.AppendByte(1);
    EXPECT_EQ(block.GetCapacity(), 4u + 10);  // old length + 10
    // 5 + 11 = 16 bytes no longer fit the capacity of 14, so the buffer grows to the needed length
    // plus 10.
    block.Append(CMemBlock("01 02 03 04 05 06 07 08 09 0A 0B"));
    EXPECT_EQ(block.GetCapacity(), 5u + 11 + 10);
    block.SetLength(100);
    EXPECT_EQ(block.GetCapacity(), 100u);  // exactly the new length
    // Growth by padding adds the spare 10 again, unlike SetLength just above.
    block.PadTo(120, 0xEE);
    EXPECT_EQ(block.GetCapacity(), 130u);
    EXPECT_EQ(block.GetAt(119), 0xEE);
}

TEST(MemBlockTest, IndexReadsOutsideTheLengthGiveZero) {
    CMemBlock empty;
    EXPECT_EQ(empty.GetAt(0), 0);
    EXPECT_EQ(empty[12345], 0);
    CMemBlock block("11 22");
    EXPECT_EQ(block[1], 0x22);
    EXPECT_EQ(block[2], 0);  // inside the capacity, outside the length
    // Writes outside the length are refused and do not extend the block.
    EXPECT_FALSE(block.SetAt(2, 5));
    EXPECT_FALSE(block.XorAt(2, 5));
    EXPECT_EQ(block.GetLength(), 2u);
    // 0x11 ^ 0x33 = 0x22.
    EXPECT_TRUE(block.XorAt(0, 0x33));
    EXPECT_EQ(block[0], 0x22);
}

TEST(MemBlockTest, LengthWrittenBeyondTheCapacityIsNeverTrusted) {
    CMemBlock block(DWORD{4});
    *block.GetLengthPtr() = 1000;  // an interface wrote back a count it should not have
    EXPECT_EQ(block.GetLength(), 4u);
    EXPECT_EQ(block.GetAt(500), 0);
    EXPECT_EQ(Hex(block), "00 00 00 00 ");
    CMemBlock copy(block);
    EXPECT_EQ(copy.GetLength(), 4u);
    // The append starts from the bounded length 4, so the new byte lands at index 4 and the length
    // becomes 5, not 1001.
    block.AppendByte(7);
    EXPECT_EQ(block.GetLength(), 5u);
    EXPECT_EQ(block[4], 7);
}

TEST(MemBlockTest, GetDataStaysInsideTheBlock) {
    CMemBlock block(DWORD{8});
    EXPECT_EQ(block.GetData(3), block.GetBytes() + 3);
    // The position just behind the last byte is still a valid result; one further gives null.
    EXPECT_EQ(block.GetData(8), block.GetBytes() + 8);
    EXPECT_EQ(block.GetData(9), nullptr);
    EXPECT_EQ(block.GetData(0xFFFFFFFF), nullptr);
}

TEST(MemBlockTest, SetDataAppendAndWords) {
    CMemBlock block;
    const BYTE bytes[] = {1, 2, 3};
    EXPECT_FALSE(block.SetData(nullptr, 3));
    EXPECT_TRUE(block.SetData(bytes, 3));
    // The append calls return the new length, 3 + 2 = 5. Numbers go in low byte first, so 0x1234
    // becomes 34 12.
    EXPECT_EQ(block.AppendWord(0x1234), 5u);
    EXPECT_EQ(block.AppendDword(0xA1B2C3D4), 9u);
    EXPECT_EQ(block.AppendText("AB"), 11u);
    block.AppendHex("[2,255]");
    EXPECT_EQ(Hex(block), "01 02 03 34 12 D4 C3 B2 A1 41 42 FF FF ");
    // Source and target are the same 13 bytes, so growing must not lose the source. Index 13 is
    // the first byte of the second copy.
    block += block;  // appending itself
    EXPECT_EQ(block.GetLength(), 26u);
    EXPECT_EQ(block[13], 0x01);
    // The source pointer lies in the block's own buffer: offsets 24 and 25 hold the final FF FF.
    block.SetData(block.GetData(24), 2);  // a slice of itself
    EXPECT_EQ(Hex(block), "FF FF ");
}

TEST(MemBlockTest, HexWriterWithAndWithoutRuns) {
    // Each row gives the bytes, the plain text and the text with runs. Three zeros shrink to
    // [3,0], the pair 07 07 in the middle stays plain, and a run of two or even one may be written
    // at the end of the block.
    struct Case {
        const char* bytes;
        const char* plain;
        const char* runs;
    } cases[] = {
        {"00 00 00 07 07 41", "00 00 00 07 07 41 ", "[3,0] 07 07 41 "},
        {"05 05", "05 05 ", "[2,5] "},
        {"01 02 03", "01 02 03 ", "01 02 [1,3] "},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        CMemBlock block(c.bytes);
        std::string text;
        block.ToHexString(text, CMemBlock::kAll, FALSE);
        EXPECT_EQ(text, c.plain);
        // The same string is passed again; the writer replaces its content instead of adding to
        // it.
        block.ToHexString(text, CMemBlock::kAll, TRUE);
        EXPECT_EQ(text, c.runs);
        CMemBlock back;
        EXPECT_TRUE(back.SetHexString(text)) << text;
        EXPECT_EQ(back, block) << text;  // the reader turns every written form back
    }
    CMemBlock block("01 02 03");
    std::string text;
    block.ToHexString(text, 2, FALSE);
    EXPECT_EQ(text, "01 02 ");
}

TEST(MemBlockTest, HexReaderResults) {
    constexpr DWORD kAny = static_cast<DWORD>(kMaxHexRunBytes);
    // An odd digit count fails but still yields a last byte (ABC gives AB FF), an unclosed run
    // fails with no bytes, and ZZ is accepted as 00. Text that names more than maxBytes fails and
    // keeps the bytes that fit, while exactly maxBytes succeeds.
    struct Case {
        const char* text;
        DWORD maxBytes;
        BOOL result;
        const char* bytes;
    } cases[] = {
        {"0a 1b", kAny, TRUE, "0A 1B "},
        {"ABC", kAny, FALSE, "AB FF "},
        {"[3,255] 01", kAny, TRUE, "FF FF FF 01 "},
        {"[3,255", kAny, FALSE, ""},
        {"ZZ", kAny, TRUE, "00 "},
        // What the caller can use bounds the block, however many bytes the text names.
        {"[16777216,1]", 3, FALSE, "01 01 01 "},
        {"[2000000000,1][2000000000,2]", 2, FALSE, "01 01 "},
        {"01 02 03", 3, TRUE, "01 02 03 "},
        {"01 02 03 04", 3, FALSE, "01 02 03 "},
        {"0[2,1]", 2, FALSE, "00 10 "},  // out of step: the last digit is left over
    };
    for (const auto& c : cases) {
        // The old content 77 would show up in the result if the reader did not replace it.
        CMemBlock block("77");
        std::string text = c.text;
        EXPECT_EQ(block.SetHexString(text, c.maxBytes), c.result) << c.text;
        EXPECT_EQ(Hex(block), c.bytes) << c.text;
        // Two billion named bytes must not lead to a huge buffer: the limit plus 10 bounds the
        // allocation as well.
        EXPECT_LE(block.GetCapacity(), c.maxBytes + 10) << c.text;
        EXPECT_EQ(text, c.text);  // the caller's text is never changed
    }
    EXPECT_EQ(CMemBlock("[2000000000,1]").GetLength(), kAny);  // no block beyond any sane size
    EXPECT_TRUE(CMemBlock("0A 1B").EqualsHex("0a1b"));
    EXPECT_FALSE(CMemBlock("0A 1B").EqualsHex("0a1b00"));
}

TEST(MemBlockTest, SimpleHexDigits) {
    CMemBlock block;
    EXPECT_TRUE(block.SetHexDigits("x0a:1B-c"));
    EXPECT_EQ(Hex(block), "0A 1B C0 ");  // the last digit pairs with the end of the text
}

TEST(MemBlockTest, Slices) {
    CMemBlock block("01 02 03 04 05");
    EXPECT_EQ(Hex(block.Left(2)), "01 02 ");
    // Asking for more than there is gives what there is; a start behind the end gives an empty
    // block.
    EXPECT_EQ(Hex(block.Left(9)), "01 02 03 04 05 ");
    EXPECT_EQ(Hex(block.Right(2)), "04 05 ");
    EXPECT_EQ(Hex(block.Mid(2)), "03 04 05 ");
    EXPECT_EQ(Hex(block.Mid(1, 2)), "02 03 ");
    EXPECT_EQ(block.Mid(7).GetLength(), 0u);
    BYTE out[3] = {};
    EXPECT_EQ(block.CopyTo(out, 3), 3u);
    EXPECT_EQ(out[2], 3);
}

TEST(MemBlockTest, PaddingToAMultiple) {
    CMemBlock block(DWORD{0});
    block.SetLength(20);
    // 20 bytes need 12 more to reach 32. A length that already fits gets nothing added.
    EXPECT_EQ(block.PadToMultiple(16, 0xAA), 12u);
    EXPECT_EQ(block.GetLength(), 32u);
    EXPECT_EQ(block[31], 0xAA);
    EXPECT_EQ(block.PadToMultiple(16, 0xAA), 0u);

    // Above 65535 bytes the whole length counts, not its low 16 bits.
    block.SetLength(65536 + 20);
    // 65556 % 48 is 36, so 12 bytes are added. Using only the low 16 bits, 20, would add 28 and
    // miss the multiple.
    EXPECT_EQ(block.PadToMultiple(48, 0), 48u - (65556u % 48));
    EXPECT_EQ(block.GetLength() % 48, 0u);
    EXPECT_EQ(block.PadToMultiple(0, 0), 0u);
}

TEST(MemBlockTest, SmallOperations) {
    CMemBlock block("00 00 05");
    // Two leading zeros stay in this three-byte block, while the same two are removed from the
    // four-byte block below.
    EXPECT_EQ(block.StripLeading(0), 0u);
    EXPECT_EQ(block.GetLength(), 3u);
    block.AssignHex("00 00 05 06");
    EXPECT_EQ(block.StripLeading(0), 2u);
    EXPECT_EQ(Hex(block), "05 06 ");
    // This view takes the first byte as the high one, opposite to the order AppendWord writes.
    EXPECT_EQ(block.GetFirstWord(), 0x0506);
    EXPECT_EQ(block.GetXorChecksum(), 0x03);
    EXPECT_EQ(CMemBlock().GetXorChecksum(), 0);

    block.AssignHex("01 02 03 01 02");
    // Each two-byte match shrinks to one byte, so 5 bytes become 3.
    EXPECT_EQ(block.ReplaceBytes(CMemBlock("01 02"), CMemBlock("AA")), 2u);
    EXPECT_EQ(Hex(block), "AA 03 AA ");
    // An empty pattern matches nowhere and changes nothing.
    EXPECT_EQ(block.ReplaceBytes(CMemBlock(DWORD{0}), CMemBlock("AA")), 0u);

    block.AssignHex("41 42 00 43");
    EXPECT_EQ(block.ToString(), "AB");
    // Each nibble is added to the character 0, so 15 gives ? and 10 gives a colon rather than the
    // letters F and A.
    EXPECT_EQ(CMemBlock("1F A0").GetNibbleText(), "1?:0");

    CMemBlock bits(DWORD{0});
    // Bit 17 lies in the third byte, so setting it grows the empty block to 3 bytes.
    EXPECT_TRUE(bits.SetBit(17, TRUE));
    EXPECT_EQ(bits.GetLength(), 3u);
    EXPECT_TRUE(bits.GetBit(17));
    EXPECT_FALSE(bits.GetBit(16));
    EXPECT_FALSE(bits.GetBit(1000));
    // Clearing a bit does not shrink the block again.
    bits.SetBit(17, FALSE);
    EXPECT_EQ(Hex(bits), "00 00 00 ");
}

TEST(MemBlockTest, Base32) {
    // Eight bits split into five and three: 31 is written V and the remaining 7 is written 7.
    EXPECT_EQ(CMemBlock("FF").GetBase32Text(), "V7");
    CMemBlock block;
    block.SetBase32Text("V7");
    EXPECT_EQ(Hex(block), "FF ");
    // Nine bytes are 72 bits, not a multiple of 5, so the round trip also covers a short last
    // group.
    CMemBlock original("01 23 45 67 89 AB CD EF 10");
    block.SetBase32Text(original.GetBase32Text());
    EXPECT_EQ(block, original);
}

TEST(MemBlockTest, BstrForms) {
    CMemBlock block(std::u16string(u"0a [2,1]"));
    EXPECT_EQ(Hex(block), "0A 01 01 ");
    EXPECT_EQ(block.GetHexBstr(), u"0A 01 01 ");
    CMemBlock big(DWORD{0});
    big.SetLength(5000);
    // The text views are cut at 4096 and 2048 bytes, three characters each, though the block holds
    // 5000.
    EXPECT_EQ(big.GetHexText().size(), 4096u * 3);
    EXPECT_EQ(big.GetHexBstr().size(), 2048u * 3);
}

// The C: drive of the tested paths is the folder c below root(), which lets the tests prepare and
// inspect files with the standard library.
class MemBlockFileTest : public testing_support::TempRootTest {
protected:
    std::string ReadFile(const char* relative) {
        std::ifstream in(root() / relative, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void WriteFile(const char* relative, const std::string& bytes) {
        std::filesystem::create_directories((root() / relative).parent_path());
        std::ofstream(root() / relative, std::ios::binary) << bytes;
    }
};

TEST_F(MemBlockFileTest, SaveReplacesAnOlderLongerFile) {
    WriteFile("c/data/x.bin", "0123456789");
    CMemBlock block("41 42 43");
    // Without an offset the old file is cut, so nothing of the ten digits remains.
    ASSERT_TRUE(block.SaveToFile("C:\\data\\x.bin"));
    EXPECT_EQ(ReadFile("c/data/x.bin"), "ABC");
}

TEST_F(MemBlockFileTest, SaveAtAnOffsetWritesInPlace) {
    WriteFile("c/data/x.bin", "0123456789");
    CMemBlock block("41 42");
    // With an offset the file is kept and only bytes 3 and 4 change.
    ASSERT_TRUE(block.SaveToFile("C:\\data\\x.bin", nullptr, 3));
    EXPECT_EQ(ReadFile("c/data/x.bin"), "012AB56789");
}

TEST_F(MemBlockFileTest, SaveWithFixedSizePadsTheBlock) {
    // Saving does not create folders, so the drive folder must exist first.
    std::filesystem::create_directories(root() / "c");
    CMemBlock block("01 02 03");
    block.SetLength(5);  // stale capacity bytes must not reach the file
    block.SetLength(3);
    // The fixed size 8 lengthens the block itself with zeros before it is written.
    ASSERT_TRUE(block.SaveToFile("C:\\f.bin", nullptr, 0, 8));
    EXPECT_EQ(block.GetLength(), 8u);
    EXPECT_EQ(ReadFile("c/f.bin"), std::string("\x01\x02\x03\0\0\0\0\0", 8));
}

TEST_F(MemBlockFileTest, SaveIntoAMissingFolderFails) {
    CFileException error;
    EXPECT_FALSE(CMemBlock("01").SaveToFile("C:\\nowhere\\x.bin", &error));
    EXPECT_EQ(error.m_cause, CFileException::badPath);
    EXPECT_EQ(error.m_lOsError, static_cast<LONG>(ERROR_PATH_NOT_FOUND));
}

TEST_F(MemBlockFileTest, LoadWholeFileAndParts) {
    WriteFile("c/x.bin", "0123456789");
    CMemBlock block;
    ASSERT_TRUE(block.LoadFromFile("C:\\x.bin"));
    EXPECT_EQ(block.ToString(), "0123456789");
    ASSERT_TRUE(block.LoadFromFile("C:\\x.bin", nullptr, 4));
    EXPECT_EQ(block.ToString(), "456789");
    // Offset 2, then a count of 3. Without a count the rest of the file is read.
    ASSERT_TRUE(block.LoadFromFile("C:\\x.bin", nullptr, 2, 3));
    EXPECT_EQ(block.ToString(), "234");
    // An offset equal to the file size is still valid and gives an empty block.
    ASSERT_TRUE(block.LoadFromFile("C:\\x.bin", nullptr, 10));
    EXPECT_EQ(block.GetLength(), 0u);
}

TEST_F(MemBlockFileTest, ShortReadsAndOffsetsPastTheEndFail) {
    WriteFile("c/x.bin", "0123456789");
    // Known content shows that a failed load does not touch the block.
    CMemBlock block("AA BB");
    CFileException error;
    EXPECT_FALSE(block.LoadFromFile("C:\\x.bin", &error, 8, 5));  // two bytes left, five asked
    EXPECT_EQ(error.m_cause, CFileException::endOfFile);
    EXPECT_FALSE(block.LoadFromFile("C:\\x.bin", &error, 11));  // offset past the end
    EXPECT_FALSE(block.LoadFromFile("C:\\x.bin", &error, 0xFFFFFFF0, 4));
    EXPECT_EQ(Hex(block), "AA BB ");  // unchanged by every failure
    EXPECT_FALSE(block.LoadFromFile("C:\\missing.bin", &error));
    EXPECT_EQ(error.m_cause, CFileException::fileNotFound);
}

}  // namespace
