// CKaviraStatusMonitorDlg: the device manager's main window: a property sheet of up to eleven pages,
// chosen by the edition's page switches and the session, opened on the page the start mode asks for.
// A normal start first runs the seven start-up checks, whose notices the user can silence.
#pragma once

#include <string>
#include <vector>

#include "devcenter/pages/placeholder_pages.h"
#include "devcenter/pages/prop_page_about.h"
#include "devcenter/pages/prop_page_biometrics.h"
#include "devcenter/pages/prop_page_components.h"
#include "devcenter/pages/prop_page_extra.h"
#include "devcenter/pages/prop_page_port.h"
#include "devcenter/pages/prop_page_pv.h"
#include "devcenter/statustree/prop_page_status_ex.h"
#include "devcenter/pages/prop_page_support.h"
#include "devcenter/pages/prop_page_vinta_gk.h"
#include "devcenter/pages/prop_page_wts.h"
#include "devcenter/test/prop_page_test.h"
#include "platform/ui/dialog.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_KAVIRA_STATUS_MONITOR = 102;
inline constexpr int IDC_HELP_BUTTON = 1044;
inline constexpr int IDC_SHEET_FRAME = 1045;
inline constexpr int IDC_READER_EXT_CONFIG = 1262;
inline constexpr UINT IDM_ABOUTBOX = 16;
inline constexpr UINT WM_TEXTS_CHANGED = WM_USER + 1;
inline constexpr UINT WM_READER_EXT_CONFIG = WM_USER + 11;

class CKaviraStatusMonitorDlg : public CDialog {
public:
    CKaviraStatusMonitorDlg();

    CPropertySheet& GetSheet() { return m_sheet; }
    // The caption key of each page of the sheet, in sheet order.
    const std::vector<std::string>& GetCaptionKeys() const { return m_captionKeys; }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL OnCommand(int id) override;
    void OnSysCommand(UINT id) override;

protected:
    BOOL OnInitDialog() override;

private:
    void AddPages();
    void AddPage(CPropertyPage& page, const char* captionKey);
    void SetTitle();
    void SetTexts();
    // Makes room for the sheet: the window grows by what the sheet needs beyond the frame that marks
    // its place (its tabs in more than one row), the controls under it moving down by as much.
    void FitToSheet();
    void Close();
    // The start-up checks, in their order.
    void RunStartupChecks();
    void CheckServices();
    void CheckPreConnectedReaders();
    void CheckProductionBatch();
    void CheckScPnp();
    void CheckRemoteAndVirtual();
    void CheckDisplayContrast();
    void CheckUsbDriver();

    CPropertySheet m_sheet{""};
    std::vector<std::string> m_captionKeys;
    CPropPageAbout m_pageAbout;
    CPropPageWts m_pageWts;
    CPropPageVm m_pageVm;
    CPropPageStatusEx m_pageStatus;
    CPropPageSupport m_pageSupport;
    CPropPageComponents m_pageComponents;
    CPropPagePort m_pagePort;
    CPropPageTest m_pageTest;
    CPropPageTestWts m_pageTestWts;
    CPropPageExtra m_pageExtra;
    CPropPageVintaGk m_pageGk;
    CPropPageBiometrics m_pageBiometrics;
    CPropPagePV m_pagePv;
    CPropPageModulMgr m_pageModulMgr;
};

// A notice of the start-up checks by its name (the keys "DLG_INFO_<name>_..."): ShowInfoDialog's
// result. `message` replaces the message text when given.
int ShowNotice(const std::string& name, const char* valueName, BOOL showCancel, const std::string& message = {});
