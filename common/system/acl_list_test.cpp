/*
 * Checks the built attributes by reading the DACL back, and the state of a list that was not
 * built.
 */
#include "common/system/acl_list.h"

#include <gtest/gtest.h>

TEST(AclList, BuildsEveryoneAndCreatorOwnerEntries) {
    // The owner mask comes first in the arguments, but the Everyone entry comes first in the list,
    // so entry 0 carries the second argument.
    CAclList list(0x131FFFFF, 0x00100002, TRUE);
    SECURITY_ATTRIBUTES* attributes = list.GetSecurityAttributes();
    ASSERT_NE(attributes, nullptr);
    EXPECT_EQ(attributes->nLength, sizeof(SECURITY_ATTRIBUTES));
    EXPECT_TRUE(attributes->bInheritHandle);
    bool present = false;
    auto entries = platform::ReadDacl(attributes, present);
    EXPECT_TRUE(present);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].sid, "S-1-1-0");
    EXPECT_EQ(entries[0].mask, 0x00100002u);
    EXPECT_EQ(entries[1].sid, "S-1-3-0");
    EXPECT_EQ(entries[1].mask, 0x131FFFFFu);
    EXPECT_EQ(list.GetErrorCode(), 0u);

    // A rebuild replaces the list.
    EXPECT_TRUE(list.Build(1, 2, FALSE));
    entries = platform::ReadDacl(list.GetSecurityAttributes(), present);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].mask, 2u);
}

TEST(AclList, UnbuiltListHasNoAttributes) {
    CAclList list;
    EXPECT_EQ(list.GetSecurityAttributes(), nullptr);
    // Starts as true so that the check below proves ReadDacl clears it for null attributes.
    bool present = true;
    EXPECT_TRUE(platform::ReadDacl(nullptr, present).empty());
    EXPECT_FALSE(present);
}
