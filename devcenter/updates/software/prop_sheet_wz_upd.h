// CPropSheetWzUpd: the online update wizard. Six pages: fetch the maker's update list; install a
// newer device manager first when the list's schema asks for it (and end); choose among the
// components the list offers newer versions of; download them (earlier copies of the listed size and
// CRC are reused); show the failed downloads; install: software packages through their setup script
// (which runs only with a valid signature of the trusted signer), reader firmware through the
// hardware update wizard; then offer a restart.
//
// The installed components come from a source the caller gives (the installed-components list):
// the wizard needs of each its names, installed version, kind and whether its reader is there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/cardaccess/reader_ids.h"
#include "devcenter/updates/transfer/transfer_file_installer.h"
#include "devcenter/updates/software/update_list.h"
#include "platform/ui/property_sheet.h"

inline constexpr int IDD_WZUPD_STEP1 = 166;
inline constexpr int IDD_WZUPD_STEP2 = 184;
inline constexpr int IDD_WZUPD_STEP3 = 170;
inline constexpr int IDD_WZUPD_STEP4 = 172;
inline constexpr int IDD_WZUPD_STEP5 = 173;
inline constexpr int IDD_WZUPD_STEP6 = 174;
inline constexpr int IDC_WZUPD_TITLE = 1091;
inline constexpr int IDC_WZUPD_LIST = 1097;
inline constexpr int IDC_WZUPD_PROGRESS = 1098;
inline constexpr int IDC_WZUPD_LABEL = 1099;
inline constexpr int IDC_WZUPD_TOTAL_PROGRESS = 1112;
inline constexpr int IDC_WZUPD_FILE_PROGRESS = 1113;
inline constexpr int IDC_WZUPD_FILE_TEXT = 1114;
inline constexpr int IDC_WZUPD_TOTAL_TEXT = 1115;
inline constexpr int IDC_WZUPD_INSTALL_ALL = 1129;
inline constexpr int IDC_WZUPD_HINT = 1143;
inline constexpr int IDC_WZUPD_INSTALL_PROGRESS = 1147;
inline constexpr int IDC_WZUPD_LABEL2 = 1184;
inline constexpr int IDC_WZUPD_LABEL3 = 1185;

// The offer states of the wizard.
enum WzUpdState : LONG {
    kWzUpdRead = 0,
    kWzUpdLocal = 1,
    kWzUpdTransferred = 2,
    kWzUpdInstalling = 3,
    kWzUpdInstalled = 4,
    kWzUpdInstallError = 5,
    kWzUpdFailed = 6,
    kWzUpdNoOffer = 7,
};

// One installed component as the wizard sees it.
struct CWzUpdComponent {
    static constexpr LONG kSoftware = 0;
    static constexpr LONG kHardware = 1;

    std::string m_strDisplayName;
    std::string m_strHttpName;
    std::string m_strVersion;
    LONG m_nServicePack = -1;
    LONG m_nKind = kSoftware;
    // A hardware component whose reader is not connected is marked installed without action.
    bool m_bReaderPresent = true;
    ReaderId m_nReaderId = eReaderTypeNone;
    bool m_bHasOffer = false;
    CComponentUpdateInfo m_offer;
    BOOL m_bSelected = FALSE;
    int m_nRow = -1;

    // An offer newer than the installed version.
    BOOL NeedsUpdate() const;
};

// The installed components of a load source (1: registry and readers, 4: readers only).
using WzUpdComponentSource = std::function<std::vector<CWzUpdComponent>(int source)>;

// The hardware update wizard for one component: TRUE when it ran (the offer's state is then its
// business); FALSE marks the component's installation failed.
using WzUpdHardwareWizard = std::function<BOOL(CWzUpdComponent& component, CWnd* parent)>;
// The sheet's default: the hardware update wizard for the component's reader and its downloaded
// offer (the offer's file in the data folder), starting at its confirmation; the offer's state
// afterwards is the update's result (4 installed, 5 failed; unchanged when the service kept the
// reader). TRUE; FALSE without the wizard when the offer's file name would leave the data folder.
BOOL RunHardwareUpdateWizard(CWzUpdComponent& component, CWnd* parent);

// The installed components of a load source, from the installed-components list, as the wizard takes
// them.
std::vector<CWzUpdComponent> WizardComponents(int source);
// A run of the wizard over the installed components: how it ended (DoModal's result) and whether it
// asks for the edition's version-check page to be opened afterwards.
struct OnlineUpdateRun {
    int result = IDCANCEL;
    bool openCheckPage = false;
};
// Runs the wizard modally over the installed components for the program's mode (null: a normal
// start), which the wizard sets back to 0. The Components page and the module manager start it.
OnlineUpdateRun RunOnlineUpdateWizard(int* applicationMode);

// "%d Byte", "%.2f KB" or "%.2f MB", with a comma for the point.
std::string FormatSize(DWORD bytes);

class CPropSheetWzUpd;

// What the pages share.
class CPropPageWzUpdBase : public CPropertyPage {
public:
    CPropPageWzUpdBase(DialogTemplate dialogTemplate, CPropSheetWzUpd& sheet);

protected:
    BOOL OnInitDialog() override;
    CPropSheetWzUpd& Wizard() { return m_wizard; }
    void MoveBy(int pages);
    void PressCancel();
    void SetButtons(DWORD flags);
    class CReportCtrl* List();
    class CProgressCtrl* Bar(int id);
    // The list's columns from "<prefix>_COL_NAME_n" and "<prefix>_COL_SIZE_n", n from 1.
    void AddColumns(const std::string& prefix, int count);
    // Yes/No of a question key.
    bool AskYesNo(const std::string& text);

private:
    CPropSheetWzUpd& m_wizard;
};

// Step 1: the update list.
class CPropPageWzUpd2 : public CPropPageWzUpdBase {
public:
    explicit CPropPageWzUpd2(CPropSheetWzUpd& sheet);
    BOOL OnSetActive() override;
    void OnTimer(UINT_PTR id) override;
    // Fetches the list into the data folder; FALSE with the error's code and text.
    BOOL DownloadVersionFile(DWORD& code, std::string& text);

    BOOL m_bFailed = FALSE;
};

// Step 2: a newer device manager first.
class CPropPageWzUpd2a : public CPropPageWzUpdBase {
public:
    explicit CPropPageWzUpd2a(CPropSheetWzUpd& sheet);
    BOOL OnSetActive() override;
    void OnTimer(UINT_PTR id) override;
    BOOL OnQueryCancel() override;
    // The "GENERAL" section; FALSE with the code and text of the error dialog.
    BOOL ReadGeneralSection(DWORD& code, std::string& text);

    CUpdateListGeneral m_general;
    BOOL m_bCancel = FALSE;
};

// Step 3: the components to update.
class CPropPageWzUpd3 : public CPropPageWzUpdBase {
public:
    explicit CPropPageWzUpd3(CPropSheetWzUpd& sheet);
    BOOL OnSetActive() override;
    BOOL OnNotify(int id, UINT code) override;
    void UpdateSummary();
    // Toggles the check of a row and the selection of its entry.
    void Toggle(int row);

    int m_nSource = 1;

protected:
    BOOL OnInitDialog() override;
};

// Step 4: the downloads.
class CPropPageWzUpd4 : public CPropPageWzUpdBase {
public:
    explicit CPropPageWzUpd4(CPropSheetWzUpd& sheet);
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;
    void OnTimer(UINT_PTR id) override;
    BOOL OnQueryCancel() override;
    void DownloadAll();
    BOOL IsLocalFileValid(const CWzUpdComponent& entry, const std::string& localPath) const;
    void ShowProgress(std::uint64_t fileBytes, std::uint64_t elapsedSeconds);

    DWORD m_nTotal = 0;
    DWORD m_nTotalDone = 0;
    DWORD m_nFileSize = 0;
    std::uint64_t m_nStart = 0;
    std::uint64_t m_nLastShown = ~0ull;
    int m_nSelected = 0;
    int m_nRunning = 0;
    BOOL m_bCancel = FALSE;
    BOOL m_bActive = FALSE;
    BOOL m_bLocal = FALSE;
    std::string m_strCurrent;

protected:
    BOOL OnInitDialog() override;
};

// Step 5: the downloads' result, when one failed.
class CPropPageWzUpd5 : public CPropPageWzUpdBase {
public:
    explicit CPropPageWzUpd5(CPropSheetWzUpd& sheet);
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;
    BOOL OnQueryCancel() override;
    void OnTimer(UINT_PTR id) override;
    void FillList();

    BOOL m_bActive = FALSE;
    BOOL m_bAllFine = TRUE;
    int m_nFine = 0;

protected:
    BOOL OnInitDialog() override;
};

// Step 6: the installation.
class CPropPageWzUpd6 : public CPropPageWzUpdBase {
public:
    enum RebootState { kNothingInstalled = 0, kRebootRequired = 1, kInstalledNoReboot = 2 };

    explicit CPropPageWzUpd6(CPropSheetWzUpd& sheet);
    BOOL OnSetActive() override;
    BOOL OnKillActive() override;
    BOOL OnQueryCancel() override;
    void OnReset() override;
    BOOL OnNotify(int id, UINT code) override;
    BOOL OnCommand(int id) override;
    void OnTimer(UINT_PTR id) override;
    void FillList();
    void InstallAll();
    void InstallOne(CWzUpdComponent& entry);
    int CountRemaining() const;
    static void SetInstallerRunning(bool running);

    CTransferFileInstaller* m_pInstaller = nullptr;
    BOOL m_bCancelled = FALSE;
    BOOL m_bActive = FALSE;
    int m_nReboot = kNothingInstalled;

protected:
    BOOL OnInitDialog() override;
};

class CPropSheetWzUpd : public CPropertySheet {
public:
    // `applicationMode` is the program's mode: 11 (after a self-update) starts at step 3, 31 (after
    // waiting for a reader) offers the readers' components only. The wizard sets it back to 0, so that
    // the start's update check runs once per start and not at every return to the Components page.
    // Null: a normal start.
    CPropSheetWzUpd(int* applicationMode, WzUpdComponentSource source,
                    WzUpdHardwareWizard hardware = RunHardwareUpdateWizard);
    ~CPropSheetWzUpd() override;

    std::vector<CWzUpdComponent>& Components() { return m_components; }
    // Loads the components of the source and attaches the stored list's offers.
    void LoadComponents(int source);
    // The stored list and the data folder.
    std::string VersionsFile() const;
    std::string DataDir() const;
    // Makes the installer of one package (tests give one with their own folders and boxes).
    std::function<std::unique_ptr<CTransferFileInstaller>()> m_makeInstaller;

    BOOL m_bUseBrowser = FALSE;
    WzUpdHardwareWizard m_hardware;

private:
    WzUpdComponentSource m_source;
    std::vector<CWzUpdComponent> m_components;

public:
    CPropPageWzUpd2 m_page1;
    CPropPageWzUpd2a m_page2;
    CPropPageWzUpd3 m_page3;
    CPropPageWzUpd4 m_page4;
    CPropPageWzUpd5 m_page5;
    CPropPageWzUpd6 m_page6;
};
