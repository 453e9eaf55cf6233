/*
 * Checks the parsing of a single module entry and then the list built from such entries. The entry
 * tests feed hand-written TLV text to SetFromData, first well-formed, then with missing, wrongly
 * sized or cut-off items. The list test adds more modules than fit and checks kinds, lookups and
 * the emptied list.
 */
#include "common/cardaccess/reader_module_list.h"

#include <gtest/gtest.h>

namespace {

TEST(ReaderModuleEntry, FillsFieldsFromTags) {
    CReaderModuleEntry entry;
    entry.SetFromData(CMemBlock("D8 01 07 C0 04 42 41 53 45 C1 02 34 12 C2 03 31 2E 32 C3 02 31 32 C4 01 05 "
                                "C6 02 01 02 C7 04 00 10 00 00 C8 02 FF 7F CA 02 00 09 CB 04 01 02 03 04"),
                      1);
    EXPECT_EQ(entry.m_nNumber, 7);
    EXPECT_EQ(entry.m_strName, "BASE");
    // Version bytes 34 12 print with the second byte first, one nibble per group.
    EXPECT_EQ(entry.GetVersionText(), "01.02.03.04");
    EXPECT_EQ(entry.m_strDate, "1.2");
    EXPECT_EQ(entry.m_strTime, "12");
    EXPECT_EQ(entry.m_nState, 5);
    EXPECT_EQ(entry.m_bank[0], 1);
    EXPECT_EQ(entry.m_bank[1], 2);
    EXPECT_EQ(entry.m_nRamStart, 0x1000u);
    EXPECT_EQ(entry.m_nRamStop, 0x7FFFu);  // a short value reads 0 beyond its end
    EXPECT_EQ(entry.m_nHwConfig, 0);
    EXPECT_TRUE(entry.m_bContrastValid);
    EXPECT_EQ(entry.m_nContrast, 9);
    EXPECT_TRUE(entry.m_bScrollValid);
    EXPECT_EQ(entry.m_scroll[3], 4);
    EXPECT_EQ(entry.m_nKind, 1);
}

TEST(ReaderModuleEntry, AbsentAndMalformedTagsLeaveEmptyValues) {
    CReaderModuleEntry entry;
    entry.SetFromData(CMemBlock("C4 01 02 CA 03 00 01 02 CB 02 01 02"), 0);
    EXPECT_EQ(entry.m_nNumber, -1);
    EXPECT_EQ(entry.m_strName, "");
    EXPECT_FALSE(entry.m_bContrastValid);  // CA of 3 bytes
    EXPECT_EQ(entry.m_nContrast, 0);
    EXPECT_FALSE(entry.m_bScrollValid);
    EXPECT_EQ(entry.m_nState, 2);

    // C0 announces 16 bytes and one follows; the name must stay empty instead of becoming "A".
    entry.SetFromData(CMemBlock("C0 10 41"), 2);  // length beyond the data
    EXPECT_EQ(entry.m_strName, "");
    EXPECT_EQ(CReaderModuleEntry().m_nKind, 3);
}

TEST(ReaderModuleList, KindsLookupsAndCapacity) {
    CReaderModuleList list;
    for (int i = 0; i < 12; ++i) {
        // Offset 2 is the value of D8 and offset 5 the one letter of C0, so module i gets number i
        // and the letter i places after "A".
        CMemBlock data("D8 01 00 C0 01 41");
        data.SetAt(2, static_cast<BYTE>(i));
        data.SetAt(5, static_cast<BYTE>('A' + i));
        EXPECT_EQ(list.Add(data), i < 10 ? TRUE : FALSE);
    }
    ASSERT_EQ(list.GetCount(), 10);
    EXPECT_EQ(list.GetAt(0)->m_nKind, 0);
    EXPECT_EQ(list.GetAt(1)->m_nKind, 1);
    EXPECT_EQ(list.GetAt(9)->m_nKind, 2);
    EXPECT_EQ(list.GetAt(10), nullptr);
    EXPECT_EQ(list.GetAt(-1), nullptr);
    EXPECT_EQ(list.FindByName("C")->m_nNumber, 2);
    EXPECT_EQ(list.FindByName("c"), nullptr);
    EXPECT_EQ(list.FindByNumber(9)->m_strName, "J");
    EXPECT_EQ(list.FindByNumber(10), nullptr);
    // Modules 2 to 9 share kind 2; the lookup returns the first of them.
    EXPECT_EQ(list.FindByKind(2)->m_nNumber, 2);
    list.Clear();
    // Clear only sets the count to 0, so this shows that a lookup does not reach entries left in
    // the array.
    EXPECT_EQ(list.FindByKind(0), nullptr);
}

}  // namespace
