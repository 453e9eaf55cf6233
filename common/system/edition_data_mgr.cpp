/*
 * Builds a record of edition settings from two machine-wide registry keys, one for the control
 * center and one for the product, with a fallback for texts that are missing. GetEditionData
 * drives the rest: it sets the registry view first, derives the folder paths from one another,
 * creates the maker, data and log folders, and asks the smaller methods for version, service pack
 * and page switches. Nothing is cached here, so a changed value takes effect with the next call.
 * The writable checks really write to the registry, and a page switch of 1 depends on one of them.
 */
#include "common/system/edition_data_mgr.h"

#include <filesystem>
#include <system_error>

#include "common/system/process_paths.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "platform/base/machine_facts.h"
#include "platform/base/root.h"
#include "platform/base/session_facts.h"

// The maker's web addresses are settings of the deployment, given when the suite is built.
#ifndef KAVIRA_EDITION_VERSION_URL
#error "KAVIRA_EDITION_VERSION_URL is set by the build"
#endif

namespace {

using registry_values::Root;

const char* const kControlCenter = CEditionDataMgr::kControlCenterKey;
const char* const kProduct = CEditionDataMgr::kProductKey;

std::string Join(const std::string& folder, const std::string& name) { return folder + "\\" + name; }

// Creates the folder (and any missing parent inside the root, never the root itself: a removed root
// stays removed); an existing folder is no error and a failure is left to the file operations that
// follow.
void CreateFolder(const std::string& windowsPath) {
    auto path = platform::MapWindowsPath(windowsPath);
    // The error_code overloads report a failure instead of throwing, so the record is still
    // completed when a folder cannot be made.
    std::error_code ec;
    if (!path || !std::filesystem::is_directory(platform::RootFolder(), ec)) return;
    std::filesystem::create_directories(*path, ec);
}

// The user's temporary folder, as the system names it: with its final backslash.
std::string TempFolder() { return platform::SpecialFolderPath(platform::CSIDL_LOCAL_APPDATA) + "\\Temp\\"; }

// The fallback also replaces a value of the wrong type: a number stored as EditionSupportUrl gives
// the fallback text.
std::string ControlCenterText(const char* name, const std::string& fallback) {
    return registry_values::GetText(Root::Machine, kControlCenter, name, fallback);
}

// Finds out by trying. The delete runs only after a successful write, so a refused probe changes
// nothing. The name P0 must stay free of real settings, because a probe overwrites and removes it.
BOOL ProbeWritable(Root root, const char* key) {
    BOOL written = registry_values::WriteDword(root, key, "P0", 0);
    if (written) registry_values::DeleteValue(root, key, "P0");
    return written;
}

}  // namespace

CEditionData CEditionDataMgr::GetEditionData() {
    CEditionData data;
    // Every registry access of the process from here on uses the default view.
    registry_values::SetWow64Flag(FALSE);

    data.m_strTempDir = TempFolder();
    // The data and log folders are joined onto this path, so it has to be set before them.
    data.m_strMakerDir = Join(GetSpecialFolderPath(platform::CSIDL_COMMON_APPDATA), "VARNOX");
    data.m_strDataDir = Join(data.m_strMakerDir, "Kavira Base Components");
    CreateFolder(data.m_strMakerDir);
    CreateFolder(data.m_strDataDir);

    data.m_strAppName = LanguageTextOrKey("APP_NAME_NORMAL");

    data.m_strEditionName = ControlCenterText("EditionName", "Special Edition");
    data.m_strEditionVersionUrl = ControlCenterText("EditionVersionUrl", KAVIRA_EDITION_VERSION_URL);
    // Without a value the record carries the value's own name as its text, not an empty string.
    data.m_strSupportUrl = ControlCenterText("EditionSupportUrl", "EditionSupportUrl");
    data.m_strSupportPhone = ControlCenterText("EditionSupportPhone", "");
    data.m_strSupportPhoneLabel = ControlCenterText("EditionSupportPhoneLabel", "");
    data.m_strLangId = registry_values::GetText(Root::Machine, kProduct, "LangID", "EN");
    data.m_strUrlVersionFile =
        registry_values::GetText(Root::Machine, kProduct, "UrlVersionFile", KAVIRA_UPDATE_LIST_URL);
    data.m_strTestFaqUrl = ControlCenterText("TestFaqUrl", KAVIRA_TEST_FAQ_URL);

    data.m_suVersion = GetSuiteVersion();
    // The full number is kept here, while the version holds only its low byte: a stored 0x105
    // gives 261 here and 5 there.
    data.m_nServicePack = GetServicePack();

    data.m_strInstallDir = registry_values::GetText(Root::Machine, kProduct, "InstallDir", "");
    data.m_strVersionsFile = Join(data.m_strDataDir, "versions.dat");
    CreateFolder(data.m_strDataDir);
    data.m_strLogDir = Join(data.m_strMakerDir, "Log");
    CreateFolder(data.m_strLogDir);
    data.m_strImageDir = Join(data.m_strInstallDir, "img");

    data.m_bShowPropPageTest = IsPropPageShown("ShowPropPageTest");
    data.m_bShowPropPageInfo = IsPropPageShown("ShowPropPageInfo");
    data.m_bShowPropPageComponents = IsPropPageShown("ShowPropPageComponents");
    data.m_bShowPropPageSupport = IsPropPageShown("ShowPropPageSupport");
    data.m_bShowPropPageExtras = IsPropPageShown("ShowPropPageExtras");
    data.m_bShowPropPageGeldKarte = IsPropPageShown("ShowPropPageGeldKarte");
    data.m_bShowPropPagePort = IsPropPageShown("ShowPropPagePort");
    data.m_bShowPropPageAbout = IsPropPageShown("ShowPropPageAbout");
    data.m_bShowPropPageBiometric = IsPropPageShown("ShowPropPageBiometric");
    return data;
}

// Reads InstallDir on each call, so the result follows a changed value; with none set it is a
// backslash and the name.
std::string CEditionDataMgr::GetInstallPath(const std::string& name) {
    return Join(registry_values::GetText(Root::Machine, kProduct, "InstallDir", ""), name);
}

CSuVersion CEditionDataMgr::GetSuiteVersion() {
    CSuVersion version;
    std::string text;
    if (registry_values::ReadText(Root::Machine, kProduct, "Version", text)) version.Parse(text);
    // Must come after Parse, as it replaces whatever service pack the text gave: "4.2.1 SP 3" with
    // a ServicePack value of 5 ends as 5, and with no such value as 0.
    version.m_nServicePack = static_cast<BYTE>(GetServicePack() & 0xFF);
    return version;
}

DWORD CEditionDataMgr::GetServicePack() {
    return registry_values::GetDword(Root::Machine, kProduct, "ServicePack", 0);
}

DWORD CEditionDataMgr::GetSilentModulUpdate() {
    return registry_values::GetDword(Root::Machine, kProduct, "EnableSilentModulUpdate", 2);
}

BOOL CEditionDataMgr::SetSilentModulUpdate(DWORD value) {
    return registry_values::WriteDword(Root::Machine, kProduct, "EnableSilentModulUpdate", value);
}

BOOL CEditionDataMgr::IsVirtualMachine(BOOL ignoreOverride) {
    DWORD forced = 0;
    // A value that is present settles the answer alone, even when it is 0; the machine is examined
    // only when the value is absent or the caller ignores it.
    if (!ignoreOverride && registry_values::ReadDword(Root::Machine, kProduct, "ForceVm", forced))
        return forced != 0 ? TRUE : FALSE;
    return platform::IsVirtualPcMachine() || platform::IsVMwareMachine() ? TRUE : FALSE;
}

BOOL CEditionDataMgr::IsRemoteSession(BOOL ignoreOverride) {
    DWORD forced = 0;
    if (!ignoreOverride && registry_values::ReadDword(Root::Machine, kProduct, "ForceWts", forced))
        return forced != 0 ? TRUE : FALSE;
    return platform::IsRemoteSession() ? TRUE : FALSE;
}

BOOL CEditionDataMgr::IsPropPageShown(const char* name) {
    DWORD value = registry_values::GetDword(Root::Machine, kControlCenter, name, 2);
    if (value == 0) return FALSE;
    // The switch is stored for the whole machine, but value 1 is decided per user by a write probe
    // on that user's own key.
    if (value == 1) return IsHkcuWritable();
    return TRUE;
}

BOOL CEditionDataMgr::IsHklmWritable() { return ProbeWritable(Root::Machine, kProduct); }

// The two probes test different keys, the product's for the machine and the control center's for
// the user, so neither result can stand in for the other.
BOOL CEditionDataMgr::IsHkcuWritable() { return ProbeWritable(Root::User, kControlCenter); }
