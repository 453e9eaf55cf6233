/*
 * Checks the edition data against a registry and folder tree that each test fills for itself
 * through the fixture. The tests write registry values, call the static methods and compare the
 * results, going from pure defaults to stored values, then to page switches with their write
 * probes, and last to the overrides. Within a test the order matters, because values written
 * earlier stay in force for the later checks.
 */
#include "common/system/edition_data_mgr.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "common/system/registry_values.h"
#include "platform/base/error.h"
#include "platform/base/machine_facts.h"
#include "platform/base/root.h"
#include "platform/registry/registry.h"
#include "testing/simulated_user.h"
#include "testing/temp_root.h"
#include "testing/web_contract.h"

namespace {

using registry_values::Root;

const char* const kControlCenter = CEditionDataMgr::kControlCenterKey;
const char* const kProduct = CEditionDataMgr::kProductKey;

class EditionDataTest : public testing_support::TempRootTest {
protected:
    // Maps the path as the tested code does, so both look at the same place on disk; a path that
    // cannot be mapped counts as a missing folder.
    static bool FolderExists(const std::string& windowsPath) {
        auto path = platform::MapWindowsPath(windowsPath);
        return path && std::filesystem::is_directory(*path);
    }
};

// No value is written before the first call, so each text checked here comes from a fallback or is
// derived from a folder.
TEST_F(EditionDataTest, DefaultsWithoutAnyValueAndFoldersCreated) {
    CEditionData data = CEditionDataMgr::GetEditionData();
    EXPECT_EQ(data.m_strEditionName, "Special Edition");
    EXPECT_EQ(data.m_strSupportUrl, "EditionSupportUrl");
    EXPECT_EQ(data.m_strSupportPhone, "");
    EXPECT_EQ(data.m_strSupportPhoneLabel, "");
    EXPECT_EQ(data.m_strLangId, "EN");
    // With no Version value Parse is not called, and the version keeps its initial, invalid state.
    EXPECT_FALSE(data.m_suVersion.m_nValid);
    // A search instead of a comparison, so that the key may come back with other text around it.
    EXPECT_NE(data.m_strAppName.find("APP_NAME_NORMAL"), std::string::npos);  // no language file here
    EXPECT_FALSE(data.m_strTestFaqUrl.empty());
    // The update list and the edition check where the maker's server serves them (a server that
    // follows the web contract answers 404 anywhere else); the host is the deployment's.
    const auto path = [](const std::string& url) {
        const std::string scheme = "https://";
        // The marked text can match no expected path, so a wrong scheme fails the comparison and
        // the message shows the whole address.
        if (url.rfind(scheme, 0) != 0) return std::string("not https: ") + url;
        // Searching behind the scheme skips its two slashes, so the first slash found ends the
        // host. The result keeps that slash, which is why the expected paths get one in front.
        const size_t slash = url.find('/', scheme.size());
        return slash == std::string::npos ? std::string() : url.substr(slash);
    };
    EXPECT_EQ(path(data.m_strUrlVersionFile), std::string("/") + testing_support::kUpdateListPath);
    EXPECT_EQ(path(data.m_strEditionVersionUrl), std::string("/") + testing_support::kEditionCheckPath);

    EXPECT_EQ(data.m_strMakerDir, "C:\\ProgramData\\VARNOX");
    EXPECT_EQ(data.m_strDataDir, "C:\\ProgramData\\VARNOX\\Kavira Base Components");
    EXPECT_EQ(data.m_strLogDir, "C:\\ProgramData\\VARNOX\\Log");
    EXPECT_EQ(data.m_strVersionsFile, "C:\\ProgramData\\VARNOX\\Kavira Base Components\\versions.dat");
    EXPECT_TRUE(FolderExists(data.m_strMakerDir));
    EXPECT_TRUE(FolderExists(data.m_strDataDir));
    EXPECT_TRUE(FolderExists(data.m_strLogDir));
    ASSERT_FALSE(data.m_strTempDir.empty());
    EXPECT_EQ(data.m_strTempDir.back(), '\\');
    // Every page is shown when nothing says otherwise.
    EXPECT_TRUE(data.m_bShowPropPageTest && data.m_bShowPropPagePort && data.m_bShowPropPageBiometric);

    // A second call finds the folders there and is no worse for it.
    EXPECT_EQ(CEditionDataMgr::GetEditionData().m_strLogDir, data.m_strLogDir);
}

// Stores values under both keys and leaves a few out, so that one record shows stored texts next
// to fallbacks.
TEST_F(EditionDataTest, ValuesFromBothKeys) {
    registry_values::WriteText(Root::Machine, kControlCenter, "EditionName", "Bank Edition");
    registry_values::WriteText(Root::Machine, kControlCenter, "EditionSupportPhone", "+49 30 123");
    registry_values::WriteDword(Root::Machine, kControlCenter, "EditionSupportUrl", 5);  // not a text
    registry_values::WriteText(Root::Machine, kProduct, "LangID", "DE");
    registry_values::WriteText(Root::Machine, kProduct, "InstallDir",
                               "C:\\Program Files\\VARNOX\\Kavira Base Components");
    // The text names service pack 3 and the separate value says 5; the two differ so that the
    // check can tell which one was used.
    registry_values::WriteText(Root::Machine, kProduct, "Version", "4.2.1 SP 3");
    registry_values::WriteDword(Root::Machine, kProduct, "ServicePack", 5);
    // Only this page gets a switch. ShowPropPageExtras stays without a value and must still be
    // shown, which proves that the switches are read one by one.
    registry_values::WriteDword(Root::Machine, kControlCenter, "ShowPropPageGeldKarte", 0);

    CEditionData data = CEditionDataMgr::GetEditionData();
    EXPECT_EQ(data.m_strEditionName, "Bank Edition");
    EXPECT_EQ(data.m_strSupportPhone, "+49 30 123");
    EXPECT_EQ(data.m_strSupportPhoneLabel, "");
    EXPECT_EQ(data.m_strSupportUrl, "EditionSupportUrl");
    EXPECT_EQ(data.m_strLangId, "DE");
    EXPECT_EQ(data.m_strImageDir, "C:\\Program Files\\VARNOX\\Kavira Base Components\\img");
    EXPECT_TRUE(data.m_suVersion.m_nValid);
    EXPECT_EQ(data.m_suVersion.m_nMajor, 4);
    EXPECT_EQ(data.m_suVersion.m_nMinor, 2);
    EXPECT_EQ(data.m_suVersion.m_nBuild, 1);
    EXPECT_EQ(data.m_suVersion.m_nServicePack, 5);  // the service pack value wins over the text's
    EXPECT_EQ(data.m_nServicePack, 5u);
    EXPECT_FALSE(data.m_bShowPropPageGeldKarte);
    EXPECT_TRUE(data.m_bShowPropPageExtras);
    EXPECT_EQ(CEditionDataMgr::GetInstallPath("devcenter.exe"),
              "C:\\Program Files\\VARNOX\\Kavira Base Components\\devcenter.exe");
}

TEST_F(EditionDataTest, PageSwitchesAndWritableKeys) {
    struct Case {
        // Value 1 counts as shown here because the user's key can still be written at this point;
        // 7 stands for the numbers without a meaning of their own, which are treated like 2.
        DWORD value;
        BOOL shown;
    } cases[] = {{0, FALSE}, {1, TRUE}, {2, TRUE}, {7, TRUE}};
    for (const auto& c : cases) {
        registry_values::WriteDword(Root::Machine, kControlCenter, "ShowPropPagePort", c.value);
        EXPECT_EQ(CEditionDataMgr::IsPropPageShown("ShowPropPagePort"), c.shown) << c.value;
    }
    EXPECT_TRUE(CEditionDataMgr::IsHklmWritable());
    EXPECT_TRUE(CEditionDataMgr::IsHkcuWritable());
    DWORD probe = 9;
    // Both reads must fail: a probe that left its value behind would be found here.
    EXPECT_FALSE(registry_values::ReadDword(Root::Machine, kProduct, "P0", probe));  // no trace left
    EXPECT_FALSE(registry_values::ReadDword(Root::User, kControlCenter, "P0", probe));

    // A user who may not change the device manager's settings does not see a page of switch 1.
    registry_values::WriteDword(Root::Machine, kControlCenter, "ShowPropPagePort", 1);
    // A value is written first so that the key is there when the next step marks it read-only.
    registry_values::WriteText(Root::User, kControlCenter, "x", "");
    ASSERT_EQ(platform::SetRegistryKeyReadOnly(HKEY_CURRENT_USER, kControlCenter, true), ERROR_SUCCESS);
    EXPECT_FALSE(CEditionDataMgr::IsHkcuWritable());
    EXPECT_FALSE(CEditionDataMgr::IsPropPageShown("ShowPropPagePort"));
    // The user's key is still read-only, but 7 does not lead to a probe, so the page is shown all
    // the same.
    registry_values::WriteDword(Root::Machine, kControlCenter, "ShowPropPagePort", 7);
    EXPECT_TRUE(CEditionDataMgr::IsPropPageShown("ShowPropPagePort"));

    // The object lives to the end of the test, so the writes to the machine key above have to come
    // before it.
    testing_support::SimulatedUser user(testing_support::kUnprivilegedUid);
    EXPECT_FALSE(CEditionDataMgr::IsHklmWritable());
}

TEST_F(EditionDataTest, OverridesAndSilentModuleUpdate) {
    // The expected answer is taken from the same platform checks, so the test holds on a real
    // machine as well as on a virtual one.
    const BOOL detected = platform::IsVirtualPcMachine() || platform::IsVMwareMachine() ? TRUE : FALSE;
    EXPECT_EQ(CEditionDataMgr::IsVirtualMachine(FALSE), detected);
    registry_values::WriteDword(Root::Machine, kProduct, "ForceVm", 1);
    EXPECT_TRUE(CEditionDataMgr::IsVirtualMachine(FALSE));
    // A stored 0 is an answer of its own and not the same as no value: it gives false even on a
    // virtual machine.
    registry_values::WriteDword(Root::Machine, kProduct, "ForceVm", 0);
    EXPECT_FALSE(CEditionDataMgr::IsVirtualMachine(FALSE));
    // ForceVm is still 0 here, so on a virtual machine this passes only if the flag really skips
    // the value.
    EXPECT_EQ(CEditionDataMgr::IsVirtualMachine(TRUE), detected);

    registry_values::WriteDword(Root::Machine, kProduct, "ForceWts", 1);
    EXPECT_TRUE(CEditionDataMgr::IsRemoteSession(FALSE));
    registry_values::WriteDword(Root::Machine, kProduct, "ForceWts", 0);
    EXPECT_FALSE(CEditionDataMgr::IsRemoteSession(FALSE));

    // Read before anything is stored, so 2 is the default; the write of 1 that follows must then
    // be seen by the next read.
    EXPECT_EQ(CEditionDataMgr::GetSilentModulUpdate(), 2u);
    EXPECT_TRUE(CEditionDataMgr::SetSilentModulUpdate(1));
    EXPECT_EQ(CEditionDataMgr::GetSilentModulUpdate(), 1u);
}

}  // namespace
