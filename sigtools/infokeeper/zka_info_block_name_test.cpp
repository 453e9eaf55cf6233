/*
 * Checks which namespace prefix each mix of version and session gives, then the full names built
 * from a prefix.
 */
#include "sigtools/infokeeper/zka_info_block_name.h"

#include <gtest/gtest.h>

TEST(ZkaInfoBlockName, NamespaceBySessionAndVersion) {
    struct Case {
        DWORD major;
        bool remote;
        const char* prefix;
    };
    // The last two rows repeat versions 5 and 4 with a remote session, which turns both into
    // "Local\".
    const Case cases[] = {
        {10, false, "Local\\"}, {6, false, "Local\\"}, {5, false, "Global\\"},
        {4, false, ""},         {5, true, "Local\\"},  {4, true, "Local\\"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ZkaInfoNamespacePrefix(c.major, c.remote), c.prefix)
            << c.major << (c.remote ? " remote" : "");
    EXPECT_EQ(ZkaInfoBlockName("Local\\", "Reader 1", 1000), "Local\\VRNX_ZKA_INFO__Reader 1#1000");
    EXPECT_EQ(ZkaCodeBlockName("Global\\", 0), "Global\\VRNX_ZKA_CODE#0");
}
