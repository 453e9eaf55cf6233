/*
 * Builds the protection of a kernel object step by step and reads it back: SIDs go into an access
 * list, the list into a descriptor, the descriptor into attributes, and ReadDacl turns that chain
 * into SID texts and masks. A second test compares the process user's SID with the effective uid.
 */
#include "platform/base/security.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "platform/base/error.h"
#include "testing/simulated_user.h"

TEST(Security, SidsAndAccessListsRoundTrip) {
    PSID world = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_WORLD_SID_AUTHORITY, 1, 0, 0, 0, 0, 0, 0, 0, 0, &world));
    PSID user = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&SECURITY_NT_AUTHORITY, 2, 21, 1000, 0, 0, 0, 0, 0, 0, &user));
    EXPECT_EQ(platform::SidText(world), "S-1-1-0");
    EXPECT_EQ(platform::SidText(user), "S-1-5-21-1000");
    // Eight fixed bytes plus four for each sub-authority: 8 + 1 * 4 = 12.
    EXPECT_EQ(GetLengthSid(world), 12u);

    std::vector<DWORD> buffer(64);
    auto* acl = reinterpret_cast<ACL*>(buffer.data());
    // Room for exactly the header and one entry of the world SID.
    ASSERT_TRUE(InitializeAcl(acl, 8 + 8 + GetLengthSid(world), ACL_REVISION));
    EXPECT_TRUE(AddAccessAllowedAce(acl, ACL_REVISION, 0x1F0003, world));
    SetLastError(0);
    // The list is 28 bytes long, 8 for its header and 20 for the world entry, so it is already
    // full.
    EXPECT_FALSE(AddAccessAllowedAce(acl, ACL_REVISION, 1, user));  // no room left
    EXPECT_NE(GetLastError(), 0u);

    SECURITY_DESCRIPTOR sd;
    ASSERT_TRUE(InitializeSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION));
    ASSERT_TRUE(SetSecurityDescriptorDacl(&sd, TRUE, acl, FALSE));
    SECURITY_ATTRIBUTES sa{sizeof sa, &sd, FALSE};
    bool present = false;
    auto entries = platform::ReadDacl(&sa, present);
    EXPECT_TRUE(present);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].sid, "S-1-1-0");
    EXPECT_EQ(entries[0].mask, 0x1F0003u);

    // A present null DACL lets everybody in; no DACL means the default protection.
    SetSecurityDescriptorDacl(&sd, TRUE, nullptr, FALSE);
    entries = platform::ReadDacl(&sa, present);
    // The null DACL is reported as one entry with every mask bit set, because an empty list would
    // read as access for nobody.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mask, 0xFFFFFFFFu);
    SetSecurityDescriptorDacl(&sd, FALSE, nullptr, FALSE);
    EXPECT_TRUE(platform::ReadDacl(&sa, present).empty());
    EXPECT_FALSE(present);

    FreeSid(world);
    FreeSid(user);
}

TEST(Security, ProcessUserSidNamesTheUserRunningTheProcess) {
    PSID sid = nullptr;
    ASSERT_TRUE(platform::AllocateProcessUserSid(&sid));
    EXPECT_EQ(platform::SidText(sid), "S-1-22-1-" + std::to_string(::geteuid()));
    FreeSid(sid);

    // The user is looked up again at each call, so the simulated uid must show in the next SID.
    testing_support::SimulatedUser other(4711);
    ASSERT_TRUE(platform::AllocateProcessUserSid(&sid));
    EXPECT_EQ(platform::SidText(sid), "S-1-22-1-4711");
    FreeSid(sid);
}
