// CPropSheetHwWzUpd: the hardware update wizard. It applies a hardware component package (the
// firmware through the reader's loader) or a module store to one reader: choose the reader and the
// package when the caller has not, confirm, watch the update run with the PC/SC service's own use of
// the reader suspended around it, read the result. The component record is the caller's; the pages
// write the chosen reader and package into it and the update its result into the offer.
// It is not the update itself (CHwComponentUpdate, CVintaAModulStore) nor the online update wizard.
#pragma once

#include <string>

#include "devcenter/updates/software/component_list.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_PP_WZHW0_A = 196;
inline constexpr int IDD_PP_WZHW0 = 179;
inline constexpr int IDD_PP_WZHW1 = 176;
inline constexpr int IDD_PP_WZHW2 = 177;
inline constexpr int IDD_PP_WZHW3 = 178;

inline constexpr int IDC_WZHW_HEADING = 1091;
inline constexpr int IDC_WZHW_LAB_2 = 1184;
inline constexpr int IDC_WZHW_LAB_3 = 1185;
inline constexpr int IDC_WZHW_READERS = 1170;
inline constexpr int IDC_WZHW_PACKAGE = 1131;
inline constexpr int IDC_WZHW_BROWSE = 1132;
inline constexpr int IDC_WZHW_READER_NAME = 1125;
inline constexpr int IDC_WZHW_DESCRIPTION = 1172;
inline constexpr int IDC_WZHW_PROGRESS = 1124;
inline constexpr int IDC_WZHW_STATUS = 1087;
inline constexpr int IDC_WZHW_PERCENT = 1134;
inline constexpr int IDC_WZHW_HINT = 1222;
inline constexpr int IDC_WZHW_HINT_ICON = 1223;
inline constexpr int IDC_WZHW_RESULT_ICON = 1088;
inline constexpr int IDC_WZHW_RESULT_1 = 1127;
inline constexpr int IDC_WZHW_RESULT_2 = 1128;
inline constexpr int IDC_WZHW_MODULES_ICON = 1234;
inline constexpr int IDC_WZHW_MODULES = 1233;
inline constexpr int IDC_WZHW_SHOW_LOG = 1173;

class CPropSheetHwWzUpd;

// What the pages share: the wizard's title, the heading, the record.
class CPropPageWzHwBase : public CPropertyPage {
public:
    CPropPageWzHwBase(DialogTemplate dialogTemplate, CPropSheetHwWzUpd& sheet);

protected:
    BOOL OnInitDialog() override;
    CPropSheetHwWzUpd& Wizard() { return m_wizard; }
    CComponentInfo& Component();
    void SetButtons(DWORD flags);
    // A bold label of the page, or the heading.
    void MakeBold(int id);

private:
    CPropSheetHwWzUpd& m_wizard;
};

// The reader: the connected readers of classes 2, 5 and 6 after a prompt item.
class CPropPageWzHw0_A : public CPropPageWzHwBase {
public:
    explicit CPropPageWzHw0_A(CPropSheetHwWzUpd& sheet);
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;

protected:
    BOOL OnInitDialog() override;
    void OnSelChange(int id) override;

private:
    void TakeChoice();
};

// The package: a transfer file typed or chosen with the file dialog.
class CPropPageWzHw0 : public CPropPageWzHwBase {
public:
    explicit CPropPageWzHw0(CPropSheetHwWzUpd& sheet);
    BOOL OnSetActive() override;

protected:
    BOOL OnInitDialog() override;
    BOOL OnCommand(int id) override;
    void OnEditChange(int id) override;

private:
    // Next only for a package that opens as a transfer file; `tell` shows the error box for a file
    // that exists and does not.
    void CheckPackage(bool tell);
    bool m_bChecking = false;
};

// The confirmation: the reader and the package's description.
class CPropPageWzHw1 : public CPropPageWzHwBase {
public:
    explicit CPropPageWzHw1(CPropSheetHwWzUpd& sheet);
    BOOL OnSetActive() override;
};

// The run: the update once, with Cancel refused until it has ended.
class CPropPageWzHw2 : public CPropPageWzHwBase {
public:
    static constexpr UINT_PTR kStartTimer = 1;
    static constexpr UINT kStartMs = 100;

    explicit CPropPageWzHw2(CPropSheetHwWzUpd& sheet);
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;
    BOOL OnQueryCancel() override;
    // The update's error code (0 after success; the service's refusal is kErrHwServiceLock).
    int GetErrorCode() const { return m_nErrorCode; }

protected:
    void OnTimer(UINT_PTR id) override;

private:
    void RunUpdate();
    BOOL m_bStarted = FALSE;
    BOOL m_bActive = FALSE;
    int m_nErrorCode = 0;
};

// The result: success or failure, new modules, the log.
class CPropPageWzHw3 : public CPropPageWzHwBase {
public:
    static constexpr UINT_PTR kFinishTimer = 1;
    static constexpr UINT kFinishMs = 1000;

    explicit CPropPageWzHw3(CPropSheetHwWzUpd& sheet);
    BOOL OnSetActive() override;

protected:
    BOOL OnCommand(int id) override;
    void OnTimer(UINT_PTR id) override;

private:
    void ShowNewModules(LONG count);
    BOOL m_bShown = FALSE;
};

class CPropSheetHwWzUpd : public CPropertySheet {
public:
    // The record is the caller's and outlives the wizard; the pages: the reader page when asked, the
    // package page when asked, the confirmation unless silent, then the run and the result.
    CPropSheetHwWzUpd(CComponentInfo* component, BOOL showPackagePage, BOOL showReaderPage, BOOL silent,
                      CWnd* parent = nullptr);
    ~CPropSheetHwWzUpd() override;

    CComponentInfo& Component() { return *m_pComponent; }
    BOOL IsSilent() const { return m_bSilent; }
    // Whether a choice page (reader or package) comes before the confirmation.
    BOOL HasChoicePage() const { return m_bShowPackagePage || m_bShowReaderPage; }
    // The package's path: the offer's local file, in the data folder when it names no folder.
    std::string PackagePath() const;

    // The offer's state after a successful update.
    static constexpr LONG kStateInstalled = 4;

protected:
    BOOL OnInitDialog() override;

private:
    CComponentInfo* m_pComponent;
    BOOL m_bShowPackagePage;
    BOOL m_bShowReaderPage;
    BOOL m_bSilent;

public:
    CPropPageWzHw0_A m_pageReader;
    CPropPageWzHw0 m_pagePackage;
    CPropPageWzHw1 m_pageConfirm;
    CPropPageWzHw2 m_pageRun;
    CPropPageWzHw3 m_pageResult;
};
