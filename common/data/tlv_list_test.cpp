/*
 * Checks how a tag-length-value list is written, searched, nested and copied, and how single items
 * convert and hand out their values. Lists are built with AddItem or loaded from hex text, then
 * compared as hex text or searched for an item whose length or value is checked. The expected
 * texts are exact bytes, so they pin the encoding itself: a change that still reads back its own
 * output can fail here.
 */
#include "common/data/tlv_list.h"

#include <gtest/gtest.h>

#include <string>

#include "common/data/tlv_item.h"

namespace {

std::string Hex(const CTlvList& list) { return CMemBlock(list.GetData(), list.GetSize()).GetHexText(); }

CMemBlock Bytes(DWORD count, BYTE value) {
    CMemBlock block(DWORD{0});
    block.PadTo(count, value);
    return block;
}

// The lengths sit on both sides of each change of form, 127 and 128, 255 and 256, and at the ends
// 0 and 65535. headerLength counts the length bytes without the tag, so a value of 200 bytes gives
// a list of 1 + 2 + 200 = 203.
TEST(TlvListTest, LengthFormsWhenWriting) {
    struct Case {
        DWORD length;
        const char* header;
        WORD headerLength;
    } cases[] = {
        {0, "05 00 ", 1},         {1, "05 01 ", 1},         {127, "05 7F ", 1},
        {128, "05 81 80 ", 2},    {200, "05 81 C8 ", 2},    {255, "05 81 FF ", 2},
        {256, "05 82 01 00 ", 3}, {300, "05 82 01 2C ", 3}, {65535, "05 82 FF FF ", 3},
    };
    for (const auto& c : cases) {
        CTlvList list;
        ASSERT_TRUE(list.AddItem(CTlvItem(5, Bytes(c.length, 0xAB)), TRUE));
        EXPECT_EQ(list.GetSize(), 1 + c.headerLength + c.length);
        // A byte takes three characters of hex text, two digits and a blank: for length 300 the
        // header is 3 * (1 + 3) = 12 characters.
        std::string header = Hex(list).substr(0, 3 * (1 + c.headerLength));
        EXPECT_EQ(header, c.header) << c.length;
        if (c.length == 0) continue;  // a 2-byte list is too short to search
        CTlvItem item;
        ASSERT_TRUE(list.Find(5, item)) << c.length;
        EXPECT_EQ(item.GetLength(), c.length);
        EXPECT_EQ(item.GetHeaderLength(), c.headerLength);
    }
}

// 65536 is one more than two length bytes can hold. The item added first shows that a refusal
// leaves the list as it was.
TEST(TlvListTest, ValueTooLongForTheEncodingIsRefused) {
    CTlvList list;
    list.AddItem(CTlvItem(1, BYTE{7}));
    EXPECT_FALSE(list.AddItem(CTlvItem(5, Bytes(65536, 0))));
    EXPECT_EQ(Hex(list), "01 01 07 ");
}

TEST(TlvListTest, ReadingLengthForms) {
    struct Case {
        const char* bytes;
        DWORD length;
    } cases[] = {
        {"01 80 00 02 AA BB", 2},  // 0x80 takes the next two bytes
        {"01 83 00 01 CC", 1},     // so does any other value from 0x82 up
        {"01 81 01 CC", 1},
        {"01 02 AA BB", 2},
    };
    for (const auto& c : cases) {
        CTlvList list;
        list.SetData(CMemBlock(c.bytes));
        CTlvItem item;
        ASSERT_TRUE(list.Find(1, item)) << c.bytes;
        EXPECT_EQ(item.GetLength(), c.length) << c.bytes;
    }
}

TEST(TlvListTest, FindByTagAndOccurrence) {
    CTlvList list;
    list.SetData(CMemBlock("01 01 AA 02 01 BB 01 01 CC 00 01 DD"));
    CTlvItem item;
    // Occurrences count matching items only: the second item with tag 1 is the third in the list,
    // while for tag 0 every item counts. Counting starts at 1, so occurrence 0 matches nothing.
    ASSERT_TRUE(list.Find(1, item, 2));
    EXPECT_EQ(item.GetByte(), 0xCC);
    ASSERT_TRUE(list.Find(0, item, 2));  // any tag
    EXPECT_EQ(item.GetTag(), 2);
    EXPECT_FALSE(list.Find(1, item, 0));
    EXPECT_FALSE(list.Find(1, item, 3));
    ASSERT_TRUE(list.Find(0, item, 4));  // a zero tag is only found by the search for any tag
    EXPECT_EQ(item.GetByte(), 0xDD);
    EXPECT_EQ(list.GetCount(), 4u);
}

TEST(TlvListTest, MalformedListsReportNotFound) {
    CTlvList shortList;
    shortList.SetData(CMemBlock("01 00"));
    CTlvItem item;
    EXPECT_FALSE(shortList.Find(0, item));
    EXPECT_EQ(shortList.GetCount(), 0u);

    CTlvList list;
    list.SetData(CMemBlock("01 01 AA 02 05 BB 02 01 CC"));  // the second item claims 5 bytes, 3 remain
    EXPECT_TRUE(list.Find(1, item));
    // The walk ends at the item whose length runs past the end, so the complete item 02 01 CC
    // behind it is neither found nor counted.
    EXPECT_FALSE(list.Find(2, item));
    EXPECT_FALSE(list.Find(2, item, 2));
    EXPECT_EQ(list.GetCount(), 1u);

    // In turn: the byte after 81 is missing, one of the two bytes after 82 is missing, and one
    // value byte stands where five are announced.
    for (const char* cut : {"01 81", "01 82 01", "01 82 00 05 AA"}) {
        CTlvList broken;
        broken.SetData(CMemBlock(cut));
        EXPECT_FALSE(broken.Find(0, item)) << cut;
    }
}

TEST(TlvListTest, EmptyValuesNestingAndCopies) {
    CTlvList list("answer");
    // Leaving out an empty value counts as success: the result is 1 although nothing is appended.
    EXPECT_TRUE(list.AddItem(CTlvItem(3, CMemBlock(DWORD{0}))));
    EXPECT_EQ(list.GetSize(), 0u);
    EXPECT_TRUE(list.AddItem(CTlvItem(3, CMemBlock(DWORD{0})), TRUE));
    EXPECT_EQ(Hex(list), "03 00 ");

    CTlvList outer;
    // The whole inner list becomes the value of one item, 20 02 03 00, so FindNested hands back
    // the same two bytes.
    outer.AddNested(0x20, list);
    outer.AddItem(CTlvItem(0x21, "hi"));
    CTlvList inner;
    ASSERT_TRUE(outer.FindNested(0x20, inner));
    EXPECT_EQ(Hex(inner), "03 00 ");
    CTlvList copy(outer);
    EXPECT_EQ(Hex(copy), Hex(outer));
    EXPECT_EQ(copy.GetName(), "");
    EXPECT_EQ(list.GetName(), "answer");

    auto owned = std::make_unique<BYTE[]>(3);
    owned[0] = 9;
    owned[1] = 1;
    owned[2] = 0x55;
    CTlvList attached;
    attached.Attach(std::move(owned), 3);
    CTlvItem item;
    ASSERT_TRUE(attached.Find(9, item));
    EXPECT_EQ(item.GetByte(), 0x55);
    attached.Clear();
    EXPECT_EQ(attached.GetSize(), 0u);
}

TEST(TlvItemTest, ValueForms) {
    // The argument type picks the byte order: a DWORD is stored high byte first, an int low byte
    // first. The plain literal in the next item fits an int and takes the second form.
    EXPECT_EQ(CTlvItem(1, DWORD{0x11223344}).GetHexText(), "11 22 33 44 ");
    CTlvItem item(1, 0x11223344);
    EXPECT_EQ(item.GetHexText(), "44 33 22 11 ");
    EXPECT_EQ(item.GetDword(), 0x11223344u);
    EXPECT_EQ(item.GetDwordBE(), 0x44332211u);
    EXPECT_EQ(item.GetQword(), 0x11223344u);
    // A read whose width does not fit the stored value yields all one bits, which a real value can
    // equal too. GetQword above is wider than the four stored bytes and still accepts them.
    EXPECT_EQ(item.GetWord(), 0xFFFF);
    EXPECT_EQ(item.GetByte(), 0xFF);
    EXPECT_EQ(item.GetAt(3), 0x11);
    EXPECT_EQ(item.GetAt(4), 0xFF);
    item.SetQword(2, 0x0102030405060708ull);
    EXPECT_EQ(item.GetHexText(), "08 07 06 05 04 03 02 01 ");
    EXPECT_EQ(item.GetQword(), 0x0102030405060708ull);
    EXPECT_EQ(item.GetDword(), 0xFFFFFFFFu);
    item.SetText(3, "AB");
    EXPECT_EQ(item.GetQword(), ~0ull);
    const BYTE pair[] = {0x34, 0x12};
    EXPECT_EQ(CTlvItem(4, 2, pair).GetWord(), 0x1234);
}

TEST(TlvItemTest, TextReadsLeaveTheValueAlone) {
    CTlvItem item(1, "AB");
    EXPECT_EQ(item.GetText(), "AB");
    EXPECT_EQ(item.GetText(), "AB");
    EXPECT_EQ(item.GetLength(), 2u);

    CTlvItem five(1, "ABCDE");
    char buffer[3] = {'x', 'x', 'x'};
    // Both copies return the full length, 5, so a caller can tell that the value was cut. CopyText
    // keeps one place for the terminating zero; CopyValue fills both bytes with data.
    EXPECT_EQ(five.CopyText(buffer, 3), 5u);
    EXPECT_EQ(std::string(buffer), "AB");
    BYTE bytes[2];
    EXPECT_EQ(five.CopyValue(bytes, 2), 5u);
    EXPECT_EQ(bytes[1], 'B');
    EXPECT_EQ(five.CopyText(buffer, 0), 5u);
}

}  // namespace
