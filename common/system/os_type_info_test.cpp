/*
 * Checks version classification, registry overrides, session kinds and the process user. The
 * fixture helpers write the version, the override values and the firmware strings that the queries
 * then read, so a test first sets up its machine and then asks. Because the static queries read
 * afresh on each call, a test can change a setting and ask again without building a new object.
 * The classification table alone needs no fixture, as it works on plain numbers.
 */
#include "common/system/os_type_info.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/base/error.h"
#include "platform/client/objects/synch.h"
#include "platform/client/processes/process.h"
#include "platform/registry/registry.h"
#include "testing/dmi_strings.h"
#include "testing/scoped_env.h"
#include "testing/temp_root.h"

namespace {

constexpr const char* kVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

using testing_support::ScopedEnv;

// Creates the key when it is missing, and closes it whether or not the write worked. Failure comes
// back as false, so that the helpers below can assert on it.
bool WriteMachineValue(const char* subKey, const char* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return false;
    const bool ok = RegSetValueExA(key, name, 0, type, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
}

class OsTypeInfoTest : public testing_support::TempRootTest {
protected:
    // A failed ASSERT_TRUE leaves only this helper, not the calling test, which runs on but is
    // marked as failed. Without a service pack argument an empty text is written, which replaces
    // an earlier one.
    void SetVersion(DWORD major, DWORD minor, const char* servicePack = "") {
        ASSERT_TRUE(WriteMachineValue(kVersionKey, "CurrentMajorVersionNumber", REG_DWORD, &major, 4));
        ASSERT_TRUE(WriteMachineValue(kVersionKey, "CurrentMinorVersionNumber", REG_DWORD, &minor, 4));
        // The size of a REG_SZ value counts the terminator: "Service Pack 3" has 14 characters and
        // is written as 15 bytes.
        ASSERT_TRUE(WriteMachineValue(kVersionKey, "CSDVersion", REG_SZ, servicePack,
                                      static_cast<DWORD>(std::strlen(servicePack) + 1)));
    }
    void SetOverride(const char* name, DWORD value) {
        ASSERT_TRUE(WriteMachineValue("Software\\VARNOX", name, REG_DWORD, &value, 4));
    }
    void SetDmi(const char* vendor, const char* product) {
        testing_support::WriteDmiStrings(root(), vendor, product);
    }
};

// The expected codes are plain numbers, not enumerators, so a renumbered enum fails here. The rows
// also cover the edges: 5.0 in the 95/98 family still counts as Windows 98, while NT major version
// 11 and platform 3 are unknown and have an empty name.
TEST(OsTypeClassify, VersionFamilies) {
    struct Case {
        DWORD platform, major, minor, code;
        const char* name;
    } cases[] = {
        {1, 4, 0, 1, "Windows 95"},     {1, 4, 10, 2, "Windows 98"},   {1, 5, 0, 2, "Windows 98"},
        {2, 4, 0, 4, "Windows NT"},     {2, 5, 0, 8, "Windows 2000"},  {2, 5, 1, 16, "Windows XP"},
        {2, 5, 2, 16, "Windows XP"},    {2, 5, 5, 32, "Windows 2003"}, {2, 6, 0, 64, "Windows Vista"},
        {2, 6, 1, 128, "Windows 7"},    {2, 6, 2, 256, "Windows 8"},   {2, 6, 3, 512, "Windows 8.1"},
        {2, 10, 0, 1024, "Windows 10"}, {2, 11, 0, 1025, ""},          {3, 10, 0, 1025, ""},
    };
    for (const auto& c : cases) {
        const DWORD code = COsTypeInfo::Classify(c.platform, c.major, c.minor);
        EXPECT_EQ(code, c.code) << c.platform << " " << c.major << "." << c.minor;
        EXPECT_EQ(COsTypeInfo::GetOsNameOf(code), c.name);
    }
}

// Sets no version on purpose: what is checked is the answer without any settings.
TEST_F(OsTypeInfoTest, NewestKnownVersionByDefault) {
    COsTypeInfo info;
    EXPECT_EQ(info.GetCode(), OS_WIN10);
    EXPECT_EQ(COsTypeInfo::GetOsName(), "Windows 10");
    EXPECT_EQ(info.GetServicePackNumber(), 0);
    EXPECT_FALSE(COsTypeInfo::NeedsElevation());  // never on Windows 8 and later
}

// The steps build on each other, because written values stay in place for the rest of the test.
// Moving one changes what the later expectations see.
TEST_F(OsTypeInfoTest, RootSettingsAndOverrides) {
    SetVersion(5, 1, "Service Pack 3");
    COsTypeInfo xp;
    EXPECT_EQ(xp.GetCode(), OS_WINXP);
    EXPECT_EQ(xp.GetServicePackNumber(), 3);
    EXPECT_EQ(xp.GetServicePackText(), " 3");

    SetOverride("WinVersion1", 6);  // one value alone overrides nothing
    // WinVersion2 is still missing, so 5.1 stands.
    EXPECT_EQ(COsTypeInfo::GetOsType(), OS_WINXP);
    SetOverride("WinVersion2", 1);
    EXPECT_EQ(COsTypeInfo::GetOsType(), OS_WIN7);
    EXPECT_EQ(COsTypeInfo::GetOsType(FALSE), OS_WINXP);
    EXPECT_EQ(COsTypeInfo::NeedsElevation(), FALSE);  // the real version is XP
    // The 95/98 family with the two version values.
    SetOverride("WinPlatform", 1);
    SetOverride("WinVersion1", 4);
    SetOverride("WinVersion2", 10);
    EXPECT_EQ(COsTypeInfo::GetOsType(), OS_WIN98);
    // Only the minor version changes: 4.10 was Windows 98, 4.0 is Windows 95.
    SetOverride("WinVersion2", 0);
    EXPECT_EQ(COsTypeInfo::GetOsType(), OS_WIN95);
    EXPECT_EQ(COsTypeInfo::GetOsType(FALSE), OS_WINXP);

    SetVersion(6, 0);
    // The overrides still describe Windows 95, but NeedsElevation ignores them and sees the 6.0
    // just written. The result then depends only on the rights of the test process, so both
    // outcomes are accepted.
    EXPECT_EQ(COsTypeInfo::NeedsElevation(), !COsTypeInfo::IsProcessElevated());
}

TEST_F(OsTypeInfoTest, SessionTypes) {
    struct Case {
        const char* sessionName;
        const char* vendor;
        const char* product;
        int type;
    } cases[] = {
        {"rdp-Tcp#5", "VMware, Inc.", "VMware Virtual Platform", SESSION_RDP},
        {"ICA-tcp#1", "", "", SESSION_ICA},
        {"Services", "", "", SESSION_OTHER},
        {"Console", "VMware, Inc.", "VMware Virtual Platform", SESSION_VMWARE},
        {"Console", "Microsoft Corporation", "Virtual Machine", SESSION_VIRTUAL_PC},
        {"Console", "Dell Inc.", "OptiPlex 7070", SESSION_CONSOLE},
        {nullptr, "Dell Inc.", "OptiPlex 7070", SESSION_CONSOLE},
    };
    // The first row pairs an RDP name with VMware firmware, to show that the session name wins.
    // The row with a null name expects the console.
    for (const auto& c : cases) {
        ScopedEnv env("SESSIONNAME", c.sessionName);
        SetDmi(c.vendor, c.product);
        EXPECT_EQ(COsTypeInfo::GetSessionType(), c.type) << (c.sessionName ? c.sessionName : "(none)");
    }
    ScopedEnv remote("SESSIONNAME", "RDP-Tcp#2");
    EXPECT_TRUE(COsTypeInfo::IsRemoteSession());
}

TEST_F(OsTypeInfoTest, ProcessUser) {
    const std::string user = COsTypeInfo::GetProcessUserName(nullptr, FALSE);
    ASSERT_FALSE(user.empty());
    HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(::getpid()));
    ASSERT_NE(self, nullptr);
    const std::string full = COsTypeInfo::GetProcessUserName(self, TRUE);
    // An account may have no domain, in which case the bare user name is right even with the flag.
    EXPECT_TRUE(full.ends_with("\\" + user) || full == user) << full;
    CloseHandle(self);
    // This handle value did not come from OpenProcess; a process that cannot be read must give an
    // empty text.
    EXPECT_EQ(COsTypeInfo::GetProcessUserName(ULongToHandle(0x7FFFFFF0u), TRUE), "");
    EXPECT_FALSE(COsTypeInfo::IsWow64());
}

}  // namespace
