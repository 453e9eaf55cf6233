/*
 * Checks which names the reader database accepts, then takes entries through storing, finding,
 * listing and removal. The name check is a plain function and runs without a fixture; the round
 * trip works on a registry and so builds on TempRootTest.
 */
#include "platform/scard/reader_database.h"

#include <gtest/gtest.h>

#include "platform/base/error.h"
#include "testing/temp_root.h"

namespace {

using scard::ReaderDatabase;

TEST(ReaderDatabaseNames, OnlyNamesThatCanBeOneKeyAreStored) {
    struct Case {
        std::string name;
        bool valid;
        const char* why;
    };
    // The strings of 255 and 256 characters sit on either side of the length limit.
    const Case cases[] = {
        {"VRNX Readers", true, "a group name"},
        {"KAVIRA Test Reader 0", true, "a reader name"},
        {"", false, "empty"},
        {"..\\..\\Services\\Evil", false, "a backslash would reach another key"},
        {std::string("a\nb"), false, "a control character"},
        {std::string(256, 'x'), false, "longer than a key name"},
        {std::string(255, 'x'), true, "as long as a key name may be"},
    };
    for (const auto& c : cases) EXPECT_EQ(scard::ValidDatabaseName(c.name), c.valid) << c.why;
}

class ReaderDatabaseTest : public testing_support::TempRootTest {};

TEST_F(ReaderDatabaseTest, EntriesKeepDeviceAndGroupsAndGoWhenRemoved) {
    ReaderDatabase database;
    EXPECT_TRUE(database.Entries().empty());
    ASSERT_EQ(database.Store({"Friendly 1", "KAVIRA Test Reader 0", {"SCard$DefaultReaders", "VRNX Readers"}}),
              static_cast<LONG>(ERROR_SUCCESS));
    // Backslashes are refused only in names, so a device path full of them is accepted; the empty
    // group list must come back empty.
    ASSERT_EQ(database.Store({"Other", "\\\\?\\USB#X#1#{guid}", {}}), static_cast<LONG>(ERROR_SUCCESS));
    auto found = database.Find("FRIENDLY 1");
    ASSERT_TRUE(found.has_value()) << "names are found whatever their case";
    EXPECT_EQ(found->device, "KAVIRA Test Reader 0");
    EXPECT_EQ(found->groups, (std::vector<std::string>{"SCard$DefaultReaders", "VRNX Readers"}));
    EXPECT_EQ(database.Entries().size(), 2u);
    EXPECT_TRUE(database.Find("Other")->groups.empty());
    EXPECT_EQ(database.Remove("Friendly 1"), static_cast<LONG>(ERROR_SUCCESS));
    EXPECT_FALSE(database.Find("Friendly 1").has_value());
    // Store has to refuse the name itself, before a key b below a could be created.
    EXPECT_NE(database.Store({"a\\b", "x", {}}), static_cast<LONG>(ERROR_SUCCESS));
}

}  // namespace
