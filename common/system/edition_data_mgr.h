// The edition data: edition texts, support contacts, web addresses, install and data folders,
// suite version and the device manager's page switches, read afresh from the registry into one
// record on each call (creating the suite's data and log folders on the way), and the few
// related questions (silent module updates, virtual machine, remote session, writable keys).
#pragma once

#include <string>

#include "common/data/su_version.h"
#include "platform/base/win_types.h"

struct CEditionData {
    std::string m_strAppName;
    std::string m_strEditionName;
    std::string m_strEditionVersionUrl;
    std::string m_strSupportPhone;
    std::string m_strSupportPhoneLabel;
    std::string m_strSupportUrl;
    std::string m_strTestFaqUrl;
    std::string m_strInstallDir;
    std::string m_strTempDir;  // with its final backslash
    std::string m_strImageDir;
    std::string m_strLogDir;
    std::string m_strDataDir;
    std::string m_strVersionsFile;
    std::string m_strUrlVersionFile;
    std::string m_strLangId;
    std::string m_strMakerDir;
    BOOL m_bShowPropPageTest = FALSE;
    BOOL m_bShowPropPageInfo = FALSE;
    BOOL m_bShowPropPageComponents = FALSE;
    BOOL m_bShowPropPageSupport = FALSE;
    BOOL m_bShowPropPageExtras = FALSE;
    BOOL m_bShowPropPageGeldKarte = FALSE;
    BOOL m_bShowPropPagePort = FALSE;
    BOOL m_bShowPropPageAbout = FALSE;
    BOOL m_bShowPropPageBiometric = FALSE;
    CSuVersion m_suVersion;
    DWORD m_nServicePack = 0;
};

class CEditionDataMgr {
public:
    static constexpr const char* kControlCenterKey = "Software\\VARNOX\\Kavira Control Center";
    static constexpr const char* kProductKey = "Software\\VARNOX\\Kavira Base Components";

    CEditionDataMgr() = default;
    virtual ~CEditionDataMgr() = default;

    // A fresh record; never fails. Creates the maker, data and log folders when missing.
    static CEditionData GetEditionData();
    // "%s\%s" of the install folder and the name.
    static std::string GetInstallPath(const std::string& name);
    static CSuVersion GetSuiteVersion();
    static DWORD GetServicePack();
    // 1 on, 0 off (the device manager offers to switch it on), 2 no choice offered (default).
    static DWORD GetSilentModulUpdate();
    static BOOL SetSilentModulUpdate(DWORD value);
    // With the flag clear, ForceVm / ForceWts decide when present.
    static BOOL IsVirtualMachine(BOOL ignoreOverride = FALSE);
    static BOOL IsRemoteSession(BOOL ignoreOverride = FALSE);
    // The page switch of that name: 0 hidden, 1 shown to users who may change the device
    // manager's settings, anything else (and a missing value) shown.
    static BOOL IsPropPageShown(const char* name);
    // Whether a value can be written: written as 0 and deleted again.
    static BOOL IsHklmWritable();
    static BOOL IsHkcuWritable();
};
