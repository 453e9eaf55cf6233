/*
 * Walks the user through an online update as a six-page wizard: fetch the version list, let a
 * newer program go first, choose components, download them, show the results, install. The pages
 * share the sheet's component vector, which LoadComponents fills for the selection page; later
 * pages read the selection and advance each offer's m_nState. Work on a page mostly starts from a
 * short timer, and messages pumped meanwhile let Cancel reach OnQueryCancel, whose flag the
 * running work checks. Page moves count positions, so the order in which the sheet adds its pages
 * matters.
 */
#include "devcenter/updates/software/prop_sheet_wz_upd.h"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "common/data/exception_ext.h"
#include "common/data/file_exception.h"
#include "common/data/mem_block.h"
#include "common/system/edition_data_mgr.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "devcenter/updates/online/file_download.h"
#include "devcenter/updates/online/http_auth_dlg.h"
#include "devcenter/updates/online/internet_error_dlg.h"
#include "devcenter/updates/online/internet_errors.h"
#include "devcenter/updates/online/internet_exception.h"
#include "devcenter/updates/software/component_list.h"
#include "devcenter/updates/software/offer_download.h"
#include "devcenter/updates/hardware/prop_sheet_hw_wz_upd.h"
#include "devcenter/updates/transfer/transfer_file_error_text.h"
#include "platform/base/clock.h"
#include "platform/base/root.h"
#include "platform/ui/label.h"
#include "platform/ui/message_box.h"
#include "platform/ui/messages.h"
#include "platform/ui/progress_ctrl.h"
#include "platform/ui/report_ctrl.h"

namespace {

// Used as one-shot timers: each handler kills its timer before it starts work. A timer repeats,
// and the work pumps messages, so a live timer could enter the same work a second time.
constexpr UINT_PTR kTimer1 = 1;
constexpr UINT_PTR kTimer2 = 2;
constexpr const char* kInstallationManagerKey = "SOFTWARE\\VARNOX\\Installation Manager";

// The list images: success, error, and a component.
enum Image { kImageOk = 0, kImageError = 1, kImageComponent = 2 };

std::string T(const std::string& key) { return LanguageTextOrKey(key); }

// Cuts blanks, tabs and line ends from both ends only: " a b\r\n" gives "a b". Text made of
// nothing else gives an empty string; that case needs its own return because there is no first
// character to count from.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Every page: the title label across the top, the body below.
DialogTemplate PageTemplate(int id, std::vector<DialogControl> body) {
    // The title comes first in the control list, and the page's own controls follow in the order
    // given.
    std::vector<DialogControl> controls = {{ControlKind::Label, IDC_WZUPD_TITLE, "", 7, 4, 300, 14}};
    controls.insert(controls.end(), body.begin(), body.end());
    return {id, "", 317, 193, controls};
}

// Whole seconds since the system started, so setting the clock during a download does not disturb
// the elapsed time. 1999 ms still counts as 1.
std::uint64_t NowSeconds() { return ::GetTickCount64() / 1000; }

// The error dialog of a failed step: IDOK (retry), IDC_HTTP_BROWSER or IDCANCEL.
int ShowInternetError(CWnd* parent, DWORD code, const std::string& text) {
    CInternetErrorDlg dialog(code, text, parent);
    return static_cast<int>(dialog.DoModal());
}

// A download of the wizard's pages: progress through the page, the page's cancel flag.
class PageDownload : public DownloadPage {
public:
    // Keeps references to the caller's flags, not copies: a cancel flag set by the page's
    // OnQueryCancel during a download is seen at the next IsCancelled. The object must therefore
    // not outlive the page; the callers create it as a local around one download.
    PageDownload(CWnd* parent, BOOL& cancel, BOOL& useBrowser,
                 std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)> progress)
        : m_parent(parent), m_cancel(cancel), m_useBrowser(useBrowser), m_progress(std::move(progress)) {}
    void ShowProgress(std::uint64_t bytes, std::uint64_t expected, std::uint64_t elapsed) override {
        if (m_progress) m_progress(bytes, expected, elapsed);
    }
    // The download runs on the window's own thread, so without this the progress would not repaint
    // and a click on Cancel would wait until the end.
    void PumpMessages() override { platform::ui::PumpWaitingMessages(); }
    bool IsCancelled() override { return m_cancel != FALSE; }
    void ClearCancel() override { m_cancel = FALSE; }
    int ShowError(DWORD code, const std::string& text) override { return ShowInternetError(m_parent, code, text); }
    // Only notes the wish on the sheet; RunOnlineUpdateWizard hands it to its caller after the
    // dialog has closed.
    void UseBrowser() override { m_useBrowser = TRUE; }

private:
    CWnd* m_parent;
    BOOL& m_cancel;
    BOOL& m_useBrowser;
    std::function<void(std::uint64_t, std::uint64_t, std::uint64_t)> m_progress;
};

// The same state reads differently on the result page and on the installation page. On the latter,
// states without a text, such as a failed download, give an empty string, and step 6 leaves those
// entries out of its list.
std::string StateText(LONG state, bool installStep) {
    if (installStep) {
        switch (state) {
            case kWzUpdLocal:
            case kWzUpdTransferred:
                return T("DLG_PP_WZUPD6_STAT_LOCAL");
            case kWzUpdInstalling:
                return T("DLG_PP_WZUPD6_STAT_INSTALLING");
            case kWzUpdInstalled:
                return T("DLG_PP_WZUPD6_STAT_INSTALLED");
            case kWzUpdInstallError:
                return T("DLG_PP_WZUPD6_STAT_ERROR");
            default:
                return {};
        }
    }
    switch (state) {
        case kWzUpdLocal:
            return T("DLG_PP_WZUPD5_STAT_LOCAL");
        case kWzUpdTransferred:
            return T("DLG_PP_WZUPD5_STAT_TRANSFERD");
        case kWzUpdInstalled:
            return T("DLG_PP_WZUPD5_STAT_INSTALLED");
        case kWzUpdInstallError:
            return T("DLG_PP_WZUPD5_STAT_INSTALLERROR");
        case kWzUpdFailed:
            return T("DLG_PP_WZUPD5_STAT_FAILED");
        default:
            return T("DLG_PP_WZUPD5_STAT_UNKNOWN");
    }
}

// Only the two error states get the error image. All others, including an installation still
// running, show the success image.
int StateImage(LONG state) {
    return state == kWzUpdFailed || state == kWzUpdInstallError ? kImageError : kImageOk;
}

}  // namespace

// The offer must exist and be newer. OfferIsNewer accepts only state 0, so an offer whose state
// has moved on no longer counts as an update, whatever its version.
BOOL CWzUpdComponent::NeedsUpdate() const {
    return m_bHasOffer && OfferIsNewer(m_offer, m_strVersion, m_nServicePack) ? TRUE : FALSE;
}

// Runs the hardware wizard on a temporary record and copies only the resulting state back into the
// component. TRUE means that the dialog was shown, not that the update succeeded; the outcome is
// in m_offer.m_nState. FALSE means that the local name was refused or empty, and the state is left
// untouched.
BOOL RunHardwareUpdateWizard(CWzUpdComponent& component, CWnd* parent) {
    // The package is the file the download checked, in the data folder: the list's name is not taken
    // as a path of its own.
    const std::string package =
        Trim(OfferLocalPath(CEditionDataMgr::GetEditionData().m_strDataDir, component.m_offer.m_strLocalFile));
    if (package.empty()) return FALSE;
    // The record of the component's reader, named and versioned as the list offers it.
    CComponentInfo record;
    // The reader's record is filled first so that the assignments below have the last word on
    // names, version and service pack.
    FillReaderComponentInfo(record, component.m_nReaderId);
    record.m_strDisplayName = component.m_strDisplayName;
    record.m_strHttpName = component.m_strHttpName;
    record.m_strVersion = component.m_strVersion;
    record.m_nServicePack = component.m_nServicePack;
    // The record owns its own copy of the offer, so replacing the local file name by the full path
    // does not alter the list's name in the component.
    record.m_offer = std::make_unique<CComponentUpdateInfo>(component.m_offer);
    record.m_offer->m_strLocalFile = package;
    CPropSheetHwWzUpd wizard(&record, FALSE, FALSE, FALSE, parent);
    wizard.DoModal();
    // The wizard worked on the copy, so its state has to be carried back before the record goes
    // away.
    component.m_offer.m_nState = record.m_offer->m_nState;
    return TRUE;
}

// The limits lie one above the round numbers: 1024 gives "1024 Byte", 1025 gives "1,00 KB",
// 1048576 gives "1024,00 KB" and 1572864 gives "1,50 MB". The point is replaced afterwards to show
// a decimal comma.
std::string FormatSize(DWORD bytes) {
    char text[64];
    if (bytes >= 1048577)
        std::snprintf(text, sizeof text, "%.2f MB", bytes / 1048576.0);
    else if (bytes < 1025)
        std::snprintf(text, sizeof text, "%u Byte", static_cast<unsigned>(bytes));
    else
        std::snprintf(text, sizeof text, "%.2f KB", bytes / 1024.0);
    std::string result = text;
    std::replace(result.begin(), result.end(), '.', ',');
    return result;
}

// ---- the pages' common part ----

CPropPageWzUpdBase::CPropPageWzUpdBase(DialogTemplate dialogTemplate, CPropSheetWzUpd& sheet)
    : CPropertyPage(std::move(dialogTemplate), T("DLG_PP_WZUPD_TITLE")), m_wizard(sheet) {}

BOOL CPropPageWzUpdBase::OnInitDialog() {
    CPropertyPage::OnInitDialog();
    if (auto* title = dynamic_cast<CLabel*>(GetDlgItem(IDC_WZUPD_TITLE))) title->SetFontBold(TRUE);
    // The positions in this list are the values of the Image enum: 0 for success, 1 for error, 2
    // for a component. Changing the order here changes the meaning of every SetItemImage call.
    // Pages without a list skip this.
    if (CReportCtrl* list = List())
        list->SetImageList({ReportImage::File, ReportImage::Drive, ReportImage::Computer});
    return TRUE;
}

// Moves relative to the current position, so a page need not know its own index, but inserting or
// reordering pages changes where each call leads.
void CPropPageWzUpdBase::MoveBy(int pages) {
    m_wizard.SetActivePage(m_wizard.GetActiveIndex() + pages);
}

void CPropPageWzUpdBase::PressCancel() { m_wizard.PressButton(PSBTN_CANCEL); }

void CPropPageWzUpdBase::SetButtons(DWORD flags) { m_wizard.SetWizardButtons(flags); }

// Null when the page's template has no report list or the control is of another type. Pages that
// use the result unchecked have the list in their own template.
CReportCtrl* CPropPageWzUpdBase::List() { return dynamic_cast<CReportCtrl*>(GetDlgItem(IDC_WZUPD_LIST)); }

CProgressCtrl* CPropPageWzUpdBase::Bar(int id) { return dynamic_cast<CProgressCtrl*>(GetDlgItem(id)); }

void CPropPageWzUpdBase::AddColumns(const std::string& prefix, int count) {
    CReportCtrl* list = List();
    if (!list) return;
    // Text keys count from 1 and columns from 0: for "DLG_PP_WZUPD1", n = 2 reads
    // "DLG_PP_WZUPD1_COL_NAME_2" and fills column 1. The width is also a language text; atoi turns
    // one that does not start with a number into 0.
    for (int n = 1; n <= count; ++n)
        list->InsertColumn(n - 1, T(prefix + "_COL_NAME_" + std::to_string(n)), LVCFMT_LEFT,
                           std::atoi(T(prefix + "_COL_SIZE_" + std::to_string(n)).c_str()));
}

bool CPropPageWzUpdBase::AskYesNo(const std::string& text) {
    return AfxMessageBox(text, MB_YESNO | MB_ICONQUESTION) == IDYES;
}

// ---- step 1: the update list ----

CPropPageWzUpd2::CPropPageWzUpd2(CPropSheetWzUpd& sheet)
    : CPropPageWzUpdBase(PageTemplate(IDD_WZUPD_STEP1,
                                      {
                                          {ControlKind::ProgressBar, IDC_WZUPD_PROGRESS, "", 7, 24, 303, 10},
                                          {ControlKind::ReportList, IDC_WZUPD_LIST, "", 7, 40, 303, 146},
                                      }),
                         sheet) {}

BOOL CPropPageWzUpd2::OnSetActive() {
    SetButtons(0);
    SetDlgItemText(IDC_WZUPD_TITLE, T("DLG_PP_WZUPD1_LAB_1"));
    // The page can become active more than once, so the columns are added only while there are
    // none.
    if (CReportCtrl* list = List(); list && list->GetColumnCount() == 0) AddColumns("DLG_PP_WZUPD1", 2);
    // The download begins after this handler has returned, when the page can already be drawn.
    SetTimer(kTimer1, 100);
    return CPropertyPage::OnSetActive();
}

// Fetches the list into memory and then puts it in place on disk. On failure, code and text
// describe the problem for the error dialog: a transfer fills them itself, while any trouble with
// the file is reported as one general file error naming the list.
BOOL CPropPageWzUpd2::DownloadVersionFile(DWORD& code, std::string& text) {
    const CEditionData data = CEditionDataMgr::GetEditionData();
    CMemBlock body;
    CHttpAuthPrompt prompt(this);
    if (!HttpGetWithCredentials(data.m_strUrlVersionFile, body, text, code, prompt)) return FALSE;
    const std::string content(reinterpret_cast<const char*>(body.GetData()), body.GetLength());
    const auto path = platform::MapWindowsPath(Wizard().VersionsFile());
    // Written beside the list and renamed over it: a list cut short never stands in its place.
    if (path) {
        const std::string temporary = path->string() + ".part";
        if (FILE* file = std::fopen(temporary.c_str(), "wb")) {
            const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
            // All three must hold: the close, which may flush the last bytes, the full write, and
            // the rename. The close stands first so that it is done even after a short write;
            // otherwise the file would still be open when it is removed.
            if (std::fclose(file) == 0 && written && std::rename(temporary.c_str(), path->c_str()) == 0) return TRUE;
            std::remove(temporary.c_str());
        }
    }
    const CFileException error(CFileException::genericException, 0, Wizard().VersionsFile());
    code = static_cast<DWORD>(error.m_cause);
    text = error.GetErrorMessage().substr(0, 255);
    return FALSE;
}

// One attempt at the list. The first row appears before the download; the other three follow it
// and all show the same result, since a single call does the whole transfer. Success moves to step
// 2, and a retry sets the timer again, so that the attempt starts over with an emptied list.
void CPropPageWzUpd2::OnTimer(UINT_PTR id) {
    if (id != kTimer1) return CPropertyPage::OnTimer(id);
    KillTimer(kTimer1);
    CReportCtrl* list = List();
    CProgressCtrl* bar = Bar(IDC_WZUPD_PROGRESS);
    list->DeleteAllItems();
    // Lets the emptied list be painted before the download begins.
    platform::ui::PumpWaitingMessages();
    bar->SetRange32(0, 5);
    auto addRow = [&](const char* key, bool ok) {
        const int row = list->InsertItem(list->GetItemCount(), "");
        list->SetItemImage(row, 0, ok ? kImageOk : kImageError);
        list->SetItemText(row, 1, T(key));
    };
    addRow("DLG_PP_WZUPD1_MSG_STEP_1", true);
    bar->SetPos(1);
    DWORD code = 0;
    std::string text;
    m_bFailed = !DownloadVersionFile(code, text);
    const char* steps[] = {"DLG_PP_WZUPD1_MSG_STEP_2", "DLG_PP_WZUPD1_MSG_STEP_3", "DLG_PP_WZUPD1_MSG_STEP_4"};
    for (int i = 0; i < 3; ++i) {
        addRow(steps[i], !m_bFailed);
        bar->SetPos(2 + i);
    }
    if (!m_bFailed) return MoveBy(1);
    const int answer = ShowInternetError(this, code, text);
    if (answer == IDOK) {
        SetTimer(kTimer1, 200);
        return;
    }
    if (answer == IDC_HTTP_BROWSER) Wizard().m_bUseBrowser = TRUE;
    PressCancel();
}

// ---- step 2: a newer device manager first ----

CPropPageWzUpd2a::CPropPageWzUpd2a(CPropSheetWzUpd& sheet)
    : CPropPageWzUpdBase(PageTemplate(IDD_WZUPD_STEP2,
                                      {
                                          {ControlKind::Label, IDC_WZUPD_LABEL2, "", 7, 24, 303, 40},
                                          {ControlKind::ProgressBar, IDC_WZUPD_FILE_PROGRESS, "", 7, 80, 303, 10},
                                          {ControlKind::Static, IDC_WZUPD_LABEL, "", 7, 94, 303, 10},
                                      }),
                         sheet) {}

// Reads the list's general section and turns every exception into a code and a text, so that
// OnSetActive can show a damaged list in the same dialog as a network error. The specific types
// are caught before std::exception, which would otherwise take those derived from it and lose
// their codes.
BOOL CPropPageWzUpd2a::ReadGeneralSection(DWORD& code, std::string& text) {
    try {
        // Starts from defaults, so a retry does not keep values from an earlier, half-read
        // attempt.
        m_general = CUpdateListGeneral();
        // The leading colons are needed: without them the name would find this member function and
        // not the free one that parses the file.
        if (::ReadGeneralSection(Wizard().VersionsFile(), m_general)) return TRUE;
        code = kErrPackageOther;
        text = T("ERR_EXCEPTION_2");
    } catch (const CExceptionExt& e) {
        code = static_cast<DWORD>(e.GetCode());
        text = FillLanguageText("DLG_PP_WZUPD2_ERR_1", {std::to_string(e.GetValue1())});
    } catch (const CInternetException& e) {
        code = e.GetError();
        text = e.GetErrorMessage();
    } catch (const CFileException& e) {
        // A bad seek from the parser is reported as a missing general section, with its own code
        // and text; other causes keep theirs.
        if (e.m_cause == CFileException::badSeek) {
            code = kErrNoGeneralSection;
            text = T("DLG_PP_WZUPD2_ERR_2");
        } else {
            code = static_cast<DWORD>(e.m_cause);
            text = e.GetErrorMessage();
        }
    } catch (const std::exception& e) {
        code = kErrPackageFramework;
        text = e.what();
    } catch (...) {
        code = kErrPackageOther;
        text = FillLanguageText("ERR_EXCEPTION_2", {"OnSetActive()"});
    }
    return FALSE;
}

BOOL CPropPageWzUpd2a::OnSetActive() {
    SetButtons(0);
    SetDlgItemText(IDC_WZUPD_TITLE, T("DLG_PP_WZUPD2_LAB_1"));
    SetDlgItemText(IDC_WZUPD_LABEL2, T("DLG_PP_WZUPD2_LAB_2"));
    SetDlgItemText(IDC_WZUPD_LABEL, "");
    m_bCancel = FALSE;
    // Repeats as long as the user answers the error with retry, reading the file again each time.
    for (;;) {
        DWORD code = 0;
        std::string text;
        if (ReadGeneralSection(code, text)) {
            // The list's schema decides the way on. Above the limit this program must be replaced
            // first, and timer 2 starts that download; otherwise timer 1 just moves on to the
            // component page. Either happens after the page has become active.
            if (m_general.m_nSchema > CUpdateListGeneral::kSchemaNeedsNewProgram)
                SetTimer(kTimer2, 200);
            else
                SetTimer(kTimer1, 200);
            break;
        }
        const int answer = ShowInternetError(this, code, text);
        if (answer == IDOK) continue;
        if (answer == IDC_HTTP_BROWSER) {
            Wizard().m_bUseBrowser = TRUE;
            PressCancel();
        }
        break;
    }
    return CPropertyPage::OnSetActive();
}

void CPropPageWzUpd2a::OnTimer(UINT_PTR id) {
    if (id == kTimer1) {
        KillTimer(kTimer1);
        return MoveBy(1);
    }
    if (id != kTimer2) return CPropertyPage::OnTimer(id);
    KillTimer(kTimer2);
    CProgressCtrl* bar = Bar(IDC_WZUPD_FILE_PROGRESS);
    bar->SetRange32(0, 100);
    // The lambda and the two flags are used by reference; this is fine because the download
    // finishes inside this function.
    PageDownload page(this, m_bCancel, Wizard().m_bUseBrowser,
                      [&](std::uint64_t bytes, std::uint64_t expected, std::uint64_t elapsed) {
                          bar->SetPos(PackageProgressPosition(bytes, expected));
                          SetDlgItemText(IDC_WZUPD_LABEL, PackageProgressText(bytes, expected, elapsed));
                      });
    CHttpAuthPrompt prompt(this);
    std::string local;
    const OfferDownload got =
        EnsureOfferDownloaded(kPackageDownload, page, &prompt, Wizard().DataDir(), m_general.m_strUrl,
                              m_general.m_strLocalFile, m_general.m_nSize, m_general.m_strCrc, local);
    // A failed download leaves the page with every button off: only the sheet's Cancel remains.
    if (got != OfferDownload::Reused && got != OfferDownload::Downloaded) return;
    // The package's script installs the newer device manager (its signature is checked first); the
    // wizard ends and the new program takes over.
    std::unique_ptr<CTransferFileInstaller> installer = Wizard().m_makeInstaller();
    installer->RunScript(local, nullptr, TRUE, TRUE);
    // Leaves this page before cancelling, so that the closing wizard does not run into this page's
    // own question about stopping.
    MoveBy(1);
    PressCancel();
}

// Answering no keeps the wizard open and the download running. Answering yes sets the flag that
// the download reads through PageDownload, so it can stop by itself.
BOOL CPropPageWzUpd2a::OnQueryCancel() {
    if (!AskYesNo(T("DLG_PP_WZUPD2_MSG_2"))) return FALSE;
    m_bCancel = TRUE;
    return TRUE;
}

// ---- step 3: the components to update ----

CPropPageWzUpd3::CPropPageWzUpd3(CPropSheetWzUpd& sheet)
    : CPropPageWzUpdBase(PageTemplate(IDD_WZUPD_STEP3,
                                      {
                                          {ControlKind::ReportList, IDC_WZUPD_LIST, "", 7, 22, 303, 130},
                                          {ControlKind::Static, IDC_WZUPD_LABEL, "", 7, 156, 303, 10},
                                          {ControlKind::Label, IDC_WZUPD_HINT, "", 7, 170, 303, 18},
                                      }),
                         sheet) {}

BOOL CPropPageWzUpd3::OnInitDialog() {
    CPropPageWzUpdBase::OnInitDialog();
    SetDlgItemText(IDC_WZUPD_TITLE, T("DLG_PP_WZUPD3_LAB_1"));
    SetDlgItemText(IDC_WZUPD_HINT, T("DLG_PP_WZUPD3_LAB_2"));
    SetButtons(0);
    AddColumns("DLG_PP_WZUPD3", 4);
    return TRUE;
}

// Loads the components afresh at each activation, so earlier check marks are replaced: exactly
// those with a newer offer are listed and checked.
BOOL CPropPageWzUpd3::OnSetActive() {
    SetButtons(0);
    CReportCtrl* list = List();
    list->DeleteAllItems();
    try {
        Wizard().LoadComponents(m_nSource);
        int rowsWithOffer = 0;
        auto& components = Wizard().Components();
        for (std::size_t i = 0; i < components.size(); ++i) {
            CWzUpdComponent& entry = components[i];
            entry.m_bSelected = entry.NeedsUpdate();
            entry.m_nRow = -1;
            if (!entry.m_bSelected) continue;
            ++rowsWithOffer;
            // The row, and below it the preview of the offer's description.
            const int row = list->InsertItem(list->GetItemCount(), entry.m_strDisplayName);
            list->SetItemCheck(row, 0, TRUE);
            list->SetItemText(row, 1, entry.m_strVersion);
            list->SetItemText(row, 2, entry.m_offer.m_strVersion);
            list->SetItemText(row, 3, FormatSize(entry.m_offer.m_nSize));
            // Ties the row to its component by index plus one, leaving 0 for description rows. If
            // components 0 and 2 have offers with descriptions, rows 0 to 3 carry 1, 0, 3, 0. Row
            // numbers and component indexes therefore differ, and handlers must go through this
            // value.
            list->SetItemData(row, i + 1);
            entry.m_nRow = row;
            if (!entry.m_offer.m_strDescription.empty())
                list->SetItemText(list->InsertItem(list->GetItemCount(), ""), 0,
                                  "    " + entry.m_offer.m_strDescription);
        }
        // Without any offer Next stays off, as set at the top, and the hint in bold says why.
        if (rowsWithOffer == 0) {
            SetDlgItemText(IDC_WZUPD_LABEL, "");
            SetDlgItemText(IDC_WZUPD_HINT, T("DLG_PP_WZUPD3_MSG_1"));
            if (auto* hint = dynamic_cast<CLabel*>(GetDlgItem(IDC_WZUPD_HINT))) hint->SetFontBold(TRUE);
        } else {
            UpdateSummary();
        }
    } catch (...) {
        std::string text;
        try {
            throw;
        } catch (const CFileException& e) {
            text = FillLanguageText("ERR_FILE_EXCEPTION_1", {e.GetErrorMessage(), e.m_strFileName});
        } catch (const std::exception& e) {
            text = FillLanguageText("ERR_EXCEPTION_1", {e.what()});
        } catch (...) {
            text = FillLanguageText("ERR_EXCEPTION_2", {"<OnSetActive ()>"});
        }
        AfxMessageBox(FillLanguageText("ERR_MSG_0", {"0", text}), MB_OK | MB_ICONERROR);
        PressCancel();
    }
    return CPropertyPage::OnSetActive();
}

// Counts the selection and adds up the listed sizes. Next is available only while at least one
// component is selected, so the download page does not start with an empty selection.
void CPropPageWzUpd3::UpdateSummary() {
    int count = 0;
    DWORD size = 0;
    for (const CWzUpdComponent& entry : Wizard().Components())
        if (entry.m_bSelected && entry.m_bHasOffer) {
            ++count;
            size += entry.m_offer.m_nSize;
        }
    SetDlgItemText(IDC_WZUPD_LABEL, FillLanguageText("DLG_PP_WZUPD3_MSG_2", {std::to_string(count), FormatSize(size)}));
    SetButtons(count > 0 ? PSWIZB_NEXT : 0);
}

// Copies the row's check mark into the component; it does not flip the mark itself. Description
// rows carry 0 and are ignored, as is a value beyond the vector.
void CPropPageWzUpd3::Toggle(int row) {
    CReportCtrl* list = List();
    const DWORD_PTR data = list->GetItemData(row);
    auto& components = Wizard().Components();
    if (data == 0 || data > components.size()) return;
    const BOOL checked = list->GetItemCheck(row, 0);
    components[data - 1].m_bSelected = checked;
}

BOOL CPropPageWzUpd3::OnNotify(int id, UINT code) {
    if (id != IDC_WZUPD_LIST) return FALSE;
    CReportCtrl* list = List();
    try {
        if (code == NM_DBLCLK) {
            const int row = list->GetCurrentRow();
            if (list->GetItemData(row) == 0) return TRUE;
            // A double click flips the mark here and then stores it. Description rows were turned
            // away above.
            list->SetItemCheck(row, 0, !list->GetItemCheck(row, 0));
            Toggle(row);
        } else if (code == LVN_CHECKCHANGED) {
            // The notification carries no row number, so every row is read again; rows that did
            // not change just store the same value.
            for (int row = 0; row < list->GetItemCount(); ++row) Toggle(row);
        } else {
            return FALSE;
        }
        UpdateSummary();
    } catch (...) {
        AfxMessageBox(T("DLG_PP_WZUPD3_ERR_2"), MB_OK | MB_ICONERROR);
    }
    return TRUE;
}

// ---- step 4: the downloads ----

CPropPageWzUpd4::CPropPageWzUpd4(CPropSheetWzUpd& sheet)
    : CPropPageWzUpdBase(PageTemplate(IDD_WZUPD_STEP4,
                                      {
                                          {ControlKind::Static, IDC_WZUPD_LABEL2, "", 7, 30, 303, 10},
                                          {ControlKind::ProgressBar, IDC_WZUPD_FILE_PROGRESS, "", 7, 44, 303, 10},
                                          {ControlKind::Static, IDC_WZUPD_FILE_TEXT, "", 7, 58, 303, 10},
                                          {ControlKind::Static, IDC_WZUPD_LABEL3, "", 7, 90, 303, 10},
                                          {ControlKind::ProgressBar, IDC_WZUPD_TOTAL_PROGRESS, "", 7, 104, 303, 10},
                                          {ControlKind::Static, IDC_WZUPD_TOTAL_TEXT, "", 7, 118, 303, 10},
                                      }),
                         sheet) {}

BOOL CPropPageWzUpd4::OnInitDialog() {
    CPropPageWzUpdBase::OnInitDialog();
    SetDlgItemText(IDC_WZUPD_TITLE, T("DLG_PP_WZUPD4_LAB_1"));
    SetDlgItemText(IDC_WZUPD_LABEL2, T("DLG_PP_WZUPD4_LAB_2"));
    SetDlgItemText(IDC_WZUPD_LABEL3, T("DLG_PP_WZUPD4_LAB_3"));
    SetDlgItemText(IDC_WZUPD_FILE_TEXT, "");
    SetDlgItemText(IDC_WZUPD_TOTAL_TEXT, "");
    return TRUE;
}

BOOL CPropPageWzUpd4::OnSetActive() {
    SetButtons(0);
    m_bActive = TRUE;
    // Gives the page a second on screen before DownloadAll takes over the thread.
    SetTimer(kTimer1, 1000);
    return CPropertyPage::OnSetActive();
}

BOOL CPropPageWzUpd4::OnKillActive() {
    m_bActive = FALSE;
    return CPropertyPage::OnKillActive();
}

// Answers whether the copy on disk is the listed file: size first, then the CRC, which has to read
// it. The error-code overloads keep a missing file from throwing; a failed file_size returns a
// value larger than any DWORD.
BOOL CPropPageWzUpd4::IsLocalFileValid(const CWzUpdComponent& entry, const std::string& localPath) const {
    const auto path = platform::MapWindowsPath(localPath);
    std::error_code error;
    return path && std::filesystem::is_regular_file(*path, error) &&
           std::filesystem::file_size(*path, error) == entry.m_offer.m_nSize &&
           CheckFileCrc32(localPath, entry.m_offer.m_strCrc);
}

// Redraws at most once per second, however often the download reports. Setting m_nLastShown to the
// largest value beforehand forces the next call to draw.
void CPropPageWzUpd4::ShowProgress(std::uint64_t fileBytes, std::uint64_t elapsedSeconds) {
    const std::uint64_t now = NowSeconds();
    if (now == m_nLastShown) return;
    m_nLastShown = now;
    // Kilobytes per second with a decimal comma: 524288 bytes in 4 seconds give "128,00". Less
    // than a second counts as one, which avoids a division by zero.
    auto rate = [](std::uint64_t bytes, std::uint64_t seconds) {
        char text[32];
        std::snprintf(text, sizeof text, "%.2f", bytes / static_cast<double>(std::max<std::uint64_t>(seconds, 1)) / 1024.0);
        std::string result = text;
        std::replace(result.begin(), result.end(), '.', ',');
        return result;
    };
    // A listed size of 0 shows 0 percent, and a file longer than listed stops at 100.
    const std::uint64_t filePercent = m_nFileSize == 0 ? 0 : std::min<std::uint64_t>(fileBytes * 100 / m_nFileSize, 100);
    if (m_bLocal)
        SetDlgItemText(IDC_WZUPD_FILE_TEXT, FillLanguageText("DLG_PP_WZUPD4_MSG_2", {m_strCurrent}));
    else
        SetDlgItemText(IDC_WZUPD_FILE_TEXT,
                       FillLanguageText("DLG_PP_WZUPD4_MSG_1",
                                        {m_strCurrent, std::to_string(filePercent),
                                         FormatSize(static_cast<DWORD>(fileBytes)), FormatSize(m_nFileSize),
                                         rate(fileBytes, elapsedSeconds)}));
    Bar(IDC_WZUPD_FILE_PROGRESS)->SetPos(static_cast<int>(filePercent));
    // Finished files plus the current one. With 3000000 bytes in total, 1000000 done and 500000 of
    // the next file, the bar stands at 50. A reused file adds nothing while it is current; its
    // size is added when its turn ends.
    const std::uint64_t done = m_nTotalDone + (m_bLocal ? 0 : fileBytes);
    const std::uint64_t totalPercent = m_nTotal == 0 ? 100 : std::min<std::uint64_t>(done * 100 / m_nTotal, 100);
    SetDlgItemText(IDC_WZUPD_TOTAL_TEXT,
                   FillLanguageText("DLG_PP_WZUPD4_MSG_3",
                                    {std::to_string(m_nRunning), std::to_string(m_nSelected),
                                     std::to_string(totalPercent), FormatSize(static_cast<DWORD>(done)),
                                     FormatSize(m_nTotal), rate(done, NowSeconds() - m_nStart)}));
    Bar(IDC_WZUPD_TOTAL_PROGRESS)->SetPos(static_cast<int>(totalPercent));
}

// Goes through the selected offers one after another. A failure marks its entry and the loop goes
// on, so one bad file does not hold back the others. The totals are worked out in a first pass,
// because the overall percentage needs them from the first progress call.
void CPropPageWzUpd4::DownloadAll() {
    auto& components = Wizard().Components();
    m_nTotal = 0;
    m_nSelected = 0;
    for (const CWzUpdComponent& entry : components)
        if (entry.m_bSelected && entry.m_bHasOffer) {
            m_nTotal += entry.m_offer.m_nSize;
            ++m_nSelected;
        }
    m_nTotalDone = 0;
    m_bCancel = FALSE;
    m_nStart = NowSeconds();
    m_nRunning = 0;
    Bar(IDC_WZUPD_TOTAL_PROGRESS)->SetRange32(0, 100);
    Bar(IDC_WZUPD_TOTAL_PROGRESS)->SetPos(0);
    Bar(IDC_WZUPD_FILE_PROGRESS)->SetRange32(0, 100);
    bool failed = false;
    CHttpAuthPrompt prompt(this);
    for (CWzUpdComponent& entry : components) {
        if (m_bCancel) break;
        if (!entry.m_bSelected || !entry.m_bHasOffer) continue;
        ++m_nRunning;
        m_strCurrent = entry.m_strDisplayName;
        m_nFileSize = entry.m_offer.m_nSize;
        const std::string local = OfferLocalPath(Wizard().DataDir(), entry.m_offer.m_strLocalFile);
        // Finds out beforehand whether the file will be reused, by the same tests as
        // EnsureOfferDownloaded, only to choose the progress text. The state stored below comes
        // from that function's own answer.
        m_bLocal = !local.empty() && IsLocalFileValid(entry, local) &&
                   platform::MapWindowsPath(local + ".sig").has_value() &&
                   std::filesystem::exists(*platform::MapWindowsPath(local + ".sig"));
        m_nLastShown = ~0ull;
        ShowProgress(0, 1);
        PageDownload page(this, m_bCancel, Wizard().m_bUseBrowser,
                          [this](std::uint64_t bytes, std::uint64_t, std::uint64_t elapsed) { ShowProgress(bytes, elapsed); });
        std::string path;
        const OfferDownload got =
            EnsureOfferDownloaded(kComponentDownload, page, &prompt, Wizard().DataDir(), entry.m_offer.m_strUrl,
                                  entry.m_offer.m_strLocalFile, entry.m_offer.m_nSize, entry.m_offer.m_strCrc, path);
        if (got == OfferDownload::Reused) {
            entry.m_offer.m_nState = kWzUpdLocal;
        } else if (got == OfferDownload::Downloaded) {
            entry.m_offer.m_nState = kWzUpdTransferred;
        } else {
            entry.m_offer.m_nState = kWzUpdFailed;
            failed = true;
        }
        // Advances by the listed size even after a failure, so the overall bar still reaches its
        // end.
        m_nTotalDone += entry.m_offer.m_nSize;
    }
    // After a cancel the wizard is closing, so no page move may follow.
    if (m_bCancel) return;
    m_nLastShown = ~0ull;
    ShowProgress(m_nFileSize, 1);
    // Fills both bars completely through a small range of their own, whatever the last percentage
    // was.
    for (int id : {IDC_WZUPD_TOTAL_PROGRESS, IDC_WZUPD_FILE_PROGRESS}) {
        Bar(id)->SetRange32(0, 10);
        Bar(id)->SetPos(10);
    }
    SetButtons(PSWIZB_NEXT);
    // With a failure the next page lists the results; when everything arrived, that page is
    // skipped and the installation page comes up directly.
    MoveBy(failed ? 1 : 2);
}

void CPropPageWzUpd4::OnTimer(UINT_PTR id) {
    if (id != kTimer1) return CPropertyPage::OnTimer(id);
    KillTimer(kTimer1);
    DownloadAll();
}

// Asks only while this page is the active one. A yes sets the flag that both the loop in
// DownloadAll and the transfer itself look at.
BOOL CPropPageWzUpd4::OnQueryCancel() {
    if (!m_bActive) return TRUE;
    if (!AskYesNo(T("DLG_PP_WZUPD4_MSG_4"))) return FALSE;
    m_bCancel = TRUE;
    return TRUE;
}

// ---- step 5: the downloads' result ----

CPropPageWzUpd5::CPropPageWzUpd5(CPropSheetWzUpd& sheet)
    : CPropPageWzUpdBase(PageTemplate(IDD_WZUPD_STEP5,
                                      {
                                          {ControlKind::Static, IDC_WZUPD_LABEL2, "", 7, 22, 303, 10},
                                          {ControlKind::ReportList, IDC_WZUPD_LIST, "", 7, 36, 303, 120},
                                          {ControlKind::Static, IDC_WZUPD_LABEL, "", 7, 160, 303, 24},
                                      }),
                         sheet) {}

BOOL CPropPageWzUpd5::OnInitDialog() {
    CPropPageWzUpdBase::OnInitDialog();
    SetDlgItemText(IDC_WZUPD_TITLE, T("DLG_PP_WZUPD5_LAB_1"));
    SetDlgItemText(IDC_WZUPD_LABEL2, T("DLG_PP_WZUPD5_LAB_2"));
    SetDlgItemText(IDC_WZUPD_LABEL, T("DLG_PP_WZUPD5_LAB_3"));
    AddColumns("DLG_PP_WZUPD5", 3);
    FillList();
    SetTimer(kTimer1, 100);
    return TRUE;
}

// Besides filling the list it counts the files that are ready, whether reused or newly fetched.
// OnTimer takes its decision from m_bAllFine and m_nFine, so this must run before the timer is
// set.
void CPropPageWzUpd5::FillList() {
    CReportCtrl* list = List();
    list->DeleteAllItems();
    m_bAllFine = TRUE;
    m_nFine = 0;
    for (const CWzUpdComponent& entry : Wizard().Components()) {
        if (!entry.m_bSelected || !entry.m_bHasOffer) continue;
        const LONG state = entry.m_offer.m_nState;
        const int row = list->InsertItem(list->GetItemCount(), "");
        list->SetItemImage(row, 0, StateImage(state));
        list->SetItemText(row, 1, StateText(state, false));
        list->SetItemText(row, 2, entry.m_strDisplayName);
        if (state == kWzUpdLocal || state == kWzUpdTransferred)
            ++m_nFine;
        else
            m_bAllFine = FALSE;
    }
}

BOOL CPropPageWzUpd5::OnSetActive() {
    SetButtons(PSWIZB_NEXT);
    m_bActive = TRUE;
    return CPropertyPage::OnSetActive();
}

BOOL CPropPageWzUpd5::OnKillActive() {
    m_bActive = FALSE;
    return CPropertyPage::OnKillActive();
}

void CPropPageWzUpd5::OnTimer(UINT_PTR id) {
    if (id != kTimer1) return CPropertyPage::OnTimer(id);
    KillTimer(kTimer1);
    // If nothing failed there is nothing to show, and the page gives way to the installation at
    // once.
    if (m_bAllFine) return MoveBy(1);
    // With nothing to install only Finish remains; otherwise Next installs what did arrive.
    if (m_nFine == 0) SetButtons(PSWIZB_FINISH);
}

BOOL CPropPageWzUpd5::OnQueryCancel() {
    if (!m_bActive) return TRUE;
    return AskYesNo(T("DLG_PP_WZUPD5_MSG_1")) ? TRUE : FALSE;
}

// ---- step 6: the installation ----

CPropPageWzUpd6::CPropPageWzUpd6(CPropSheetWzUpd& sheet)
    : CPropPageWzUpdBase(PageTemplate(IDD_WZUPD_STEP6,
                                      {
                                          {ControlKind::Static, IDC_WZUPD_LABEL2, "", 7, 22, 303, 10},
                                          {ControlKind::ReportList, IDC_WZUPD_LIST, "", 7, 36, 303, 126},
                                          {ControlKind::ProgressBar, IDC_WZUPD_INSTALL_PROGRESS, "", 7, 168, 303, 10},
                                          {ControlKind::PushButton, IDC_WZUPD_INSTALL_ALL, "", 0, 0, 1, 1, kStyleHidden},
                                      }),
                         sheet) {}

BOOL CPropPageWzUpd6::OnInitDialog() {
    CPropPageWzUpdBase::OnInitDialog();
    SetDlgItemText(IDC_WZUPD_TITLE, T("DLG_PP_WZUPD6_LAB_1"));
    SetDlgItemText(IDC_WZUPD_LABEL2, T("DLG_PP_WZUPD6_LAB_2"));
    SetButtons(PSWIZB_DISABLEDFINISH);
    AddColumns("DLG_PP_WZUPD6", 3);
    List()->SetEmptyText("Keine Komponente");
    // Set here and not in OnSetActive: the dialog is initialised once, so the installation starts
    // by itself one time even if the page becomes active again.
    SetTimer(kTimer1, 100);
    return TRUE;
}

BOOL CPropPageWzUpd6::OnSetActive() {
    SetButtons(PSWIZB_DISABLEDFINISH);
    m_bCancelled = FALSE;
    m_bActive = TRUE;
    FillList();
    return CPropertyPage::OnSetActive();
}

BOOL CPropPageWzUpd6::OnKillActive() {
    m_bActive = FALSE;
    return CPropertyPage::OnKillActive();
}

// Rebuilds the whole list after each change of state. Each row carries its component's index plus
// one, because entries may be left out and the row number alone would not lead back to the
// component.
void CPropPageWzUpd6::FillList() {
    CReportCtrl* list = List();
    list->DeleteAllItems();
    auto& components = Wizard().Components();
    for (std::size_t i = 0; i < components.size(); ++i) {
        const CWzUpdComponent& entry = components[i];
        if (!entry.m_bSelected || !entry.m_bHasOffer) continue;
        const LONG state = entry.m_offer.m_nState;
        const std::string text = StateText(state, true);
        if (text.empty()) continue;
        const int row = list->InsertItem(list->GetItemCount(), "");
        list->SetItemImage(row, 0, StateImage(state));
        list->SetItemText(row, 1, text);
        list->SetItemText(row, 2, entry.m_strDisplayName);
        list->SetItemData(row, i + 1);
    }
}

// Marks a running round in the registry for the whole machine. At the end the value is deleted,
// not set to 0.
void CPropPageWzUpd6::SetInstallerRunning(bool running) {
    using registry_values::Root;
    if (running)
        registry_values::WriteDword(Root::Machine, kInstallationManagerKey, "IsRunning", 1);
    else
        registry_values::DeleteValue(Root::Machine, kInstallationManagerKey, "IsRunning");
}

// Counts the selected offers that are neither installed nor ended with an installation error. The
// cast only serves to reach Wizard() from a const method; nothing is changed.
int CPropPageWzUpd6::CountRemaining() const {
    int remaining = 0;
    for (const CWzUpdComponent& entry : const_cast<CPropPageWzUpd6*>(this)->Wizard().Components())
        if (entry.m_bSelected && entry.m_bHasOffer && entry.m_offer.m_nState != kWzUpdInstalled &&
            entry.m_offer.m_nState != kWzUpdInstallError)
            ++remaining;
    return remaining;
}

// Installs one entry and records the outcome in its state. Entries that were not fetched return at
// once with their state unchanged. Software runs its package script here; hardware is handed to
// the hardware wizard, which reports its own state.
void CPropPageWzUpd6::InstallOne(CWzUpdComponent& entry) {
    CComponentUpdateInfo& offer = entry.m_offer;
    if (offer.m_nState == kWzUpdRead || offer.m_nState == kWzUpdFailed || offer.m_nState == kWzUpdNoOffer) return;
    const std::string local = Trim(OfferLocalPath(Wizard().DataDir(), offer.m_strLocalFile));
    if (entry.m_nKind == CWzUpdComponent::kSoftware) {
        offer.m_nState = kWzUpdInstalling;
        // Shows the entry as installing before RunScript, which does not return until the script
        // has ended.
        FillList();
        std::unique_ptr<CTransferFileInstaller> installer = Wizard().m_makeInstaller();
        // Lent to OnQueryCancel, so that a cancel arriving while the script runs can abort it. The
        // pointer is cleared before the unique_ptr destroys the installer, so it does not dangle.
        m_pInstaller = installer.get();
        // A refused or empty local name counts as an installation error without a script being
        // started.
        const BOOL done = !local.empty() && installer->RunScript(local, nullptr, TRUE, TRUE);
        m_pInstaller = nullptr;
        offer.m_nState = done ? kWzUpdInstalled : kWzUpdInstallError;
        m_nReboot = offer.m_nReboot == 1 ? kRebootRequired : kInstalledNoReboot;
    } else if (!entry.m_bReaderPresent) {
        // There is no reader for the hardware wizard to work on, so the entry is closed without
        // running anything.
        offer.m_nState = kWzUpdInstalled;
    } else if (!Wizard().m_hardware(entry, this)) {
        // The hardware wizard did not run: the entry counts as failed, so that the round can end
        // with Finish instead of waiting for it.
        offer.m_nState = kWzUpdInstallError;
    }
    FillList();
    // Leaves the new state on screen for about two seconds, 20 times 100 ms, while the window
    // keeps reacting to messages.
    for (int i = 0; i < 20; ++i) {
        platform::ui::PumpWaitingMessages();
        ::Sleep(100);
    }
    if (CountRemaining() == 0) SetButtons(PSWIZB_FINISH);
}

// One round over all components in their order. It stops early after a cancel or as soon as an
// installed offer demands a restart; the entries after that one are left for a later run.
void CPropPageWzUpd6::InstallAll() {
    auto& components = Wizard().Components();
    CProgressCtrl* bar = Bar(IDC_WZUPD_INSTALL_PROGRESS);
    // One step per component, selected or not, and one more for the end: four components give a
    // range of 0 to 5.
    bar->SetRange32(0, static_cast<int>(components.size()) + 1);
    bar->SetPos(0);
    SetInstallerRunning(true);
    for (CWzUpdComponent& entry : components) {
        if (m_bCancelled || m_nReboot == kRebootRequired) break;
        bar->OffsetPos(1);
        // Installed entries are skipped, so a second round does not repeat them, while an entry
        // that ended with an error is tried again.
        if (entry.m_bSelected && entry.m_bHasOffer && entry.m_offer.m_nState != kWzUpdInstalled) InstallOne(entry);
    }
    bar->SetPos(static_cast<int>(components.size()) + 1);
    SetInstallerRunning(false);
    const bool anySelected = std::any_of(components.begin(), components.end(),
                                         [](const CWzUpdComponent& entry) { return entry.m_bSelected; });
    // A required restart is only announced, with OK as the single button, and then carried out. In
    // the other case the user is asked.
    if (anySelected && m_nReboot == kRebootRequired) {
        MessageBoxA(nullptr, T("DLG_PP_WZUPD6_MSG_REBOOT").c_str(), T("APP_NAME_NORMAL").c_str(),
                    MB_OK | MB_ICONINFORMATION);
        RebootSystem();
    } else if (m_nReboot == kInstalledNoReboot) {
        AskReboot();
    }
}

void CPropPageWzUpd6::OnTimer(UINT_PTR id) {
    if (id != kTimer1) return CPropertyPage::OnTimer(id);
    KillTimer(kTimer1);
    InstallAll();
}

// Installs the double-clicked entry alone, without the progress bar or the registry mark of a full
// round. The row's value leads to the component; 0 stands for none.
BOOL CPropPageWzUpd6::OnNotify(int id, UINT code) {
    if (id != IDC_WZUPD_LIST || code != NM_DBLCLK) return FALSE;
    CReportCtrl* list = List();
    const DWORD_PTR data = list->GetItemData(list->GetCurrentRow());
    auto& components = Wizard().Components();
    if (data != 0 && data <= components.size()) InstallOne(components[data - 1]);
    return TRUE;
}

BOOL CPropPageWzUpd6::OnCommand(int id) {
    // The button is hidden in the template, so this command serves callers that send its id rather
    // than a visible click.
    if (id == IDC_WZUPD_INSTALL_ALL) {
        InstallAll();
        return TRUE;
    }
    return CPropPageWzUpdBase::OnCommand(id);
}

// Leaves without a question when nothing is pending or another page is active. Otherwise a yes
// aborts the script that is running, if there is one, and sets the flag that keeps InstallAll from
// starting the next entry.
BOOL CPropPageWzUpd6::OnQueryCancel() {
    const int remaining = CountRemaining();
    if (!m_bActive || remaining == 0) return TRUE;
    const std::string question = remaining == 1 ? T("DLG_PP_WZUPD6_MSG_2")
                                                : FillLanguageText("DLG_PP_WZUPD6_MSG_1", {std::to_string(remaining)});
    if (!AskYesNo(question)) return FALSE;
    if (m_pInstaller) m_pInstaller->Abort();
    m_bCancelled = TRUE;
    return TRUE;
}

// Reached when the sheet is cancelled. If something was installed before that, the question about
// a restart still has to be put.
void CPropPageWzUpd6::OnReset() {
    if (m_nReboot != kNothingInstalled) AskReboot();
}

// ---- the sheet ----

CPropSheetWzUpd::CPropSheetWzUpd(int* applicationMode, WzUpdComponentSource source, WzUpdHardwareWizard hardware)
    : CPropertySheet(""),
      m_makeInstaller([] { return std::make_unique<CTransferFileInstaller>(); }),
      m_hardware(std::move(hardware)),
      m_source(std::move(source)),
      m_page1(*this),
      m_page2(*this),
      m_page3(*this),
      m_page4(*this),
      m_page5(*this),
      m_page6(*this) {
    // This order defines the page indexes on which MoveBy and SetActivePage depend. The pages are
    // members of the sheet, so they live as long as it does.
    for (CPropertyPage* page : {static_cast<CPropertyPage*>(&m_page1), static_cast<CPropertyPage*>(&m_page2),
                                static_cast<CPropertyPage*>(&m_page3), static_cast<CPropertyPage*>(&m_page4),
                                static_cast<CPropertyPage*>(&m_page5), static_cast<CPropertyPage*>(&m_page6)})
        AddPage(page);
    SetWizardMode();
    const int startMode = applicationMode ? *applicationMode : 0;
    // Mode 11 starts at index 2, the component page, and so works with the version list already on
    // disk instead of fetching a new one.
    if (startMode == 11) SetActivePage(2);
    // Mode 31 starts normally but has the component page load its components from source 4.
    if (startMode == 31) m_page3.m_nSource = 4;
    // The mode is used up: the caller's variable is cleared so that the next wizard starts
    // normally. A null pointer counts as mode 0.
    if (applicationMode) *applicationMode = 0;
}

CPropSheetWzUpd::~CPropSheetWzUpd() = default;

std::string CPropSheetWzUpd::VersionsFile() const { return CEditionDataMgr::GetEditionData().m_strVersionsFile; }

std::string CPropSheetWzUpd::DataDir() const { return CEditionDataMgr::GetEditionData().m_strDataDir; }

// Replaces the component vector and joins it with the version list. This discards selections and
// states, and references into the old vector become invalid.
void CPropSheetWzUpd::LoadComponents(int source) {
    m_components = m_source ? m_source(source) : std::vector<CWzUpdComponent>{};
    std::vector<CUpdateListEntry> entries;
    // One entry per component in the same order, because the loop below matches the two by index
    // alone.
    for (const CWzUpdComponent& component : m_components)
        entries.push_back({component.m_strHttpName, component.m_strDisplayName, {}});
    LoadUpdateInfo(VersionsFile(), CEditionDataMgr::GetEditionData().m_strLangId, entries);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        CWzUpdComponent& component = m_components[i];
        component.m_offer = entries[i].m_offer;
        // The list has an offer for a component exactly when a version was read; a component it
        // does not mention keeps an empty one.
        component.m_bHasOffer = !component.m_offer.m_strVersion.empty();
        if (component.m_bHasOffer) component.m_offer.m_nState = kWzUpdRead;
        // The list's name wins, but an empty one does not wipe out the name the component already
        // had.
        if (!entries[i].m_strDisplayName.empty()) component.m_strDisplayName = entries[i].m_strDisplayName;
    }
}

// Copies the installed components into the wizard's own records, without offers; LoadComponents
// adds those. Every kind other than software is treated as hardware.
std::vector<CWzUpdComponent> WizardComponents(int source) {
    CComponentList list;
    list.Load(source);
    std::vector<CWzUpdComponent> components;
    for (int i = 0; i < list.GetSize(); ++i) {
        const CComponentInfo& info = *list.GetAt(i);
        CWzUpdComponent c;
        c.m_strDisplayName = info.m_strDisplayName;
        c.m_strHttpName = info.m_strHttpName;
        c.m_strVersion = info.m_strVersion;
        c.m_nServicePack = info.m_nServicePack;
        c.m_nKind = info.m_nKind == CComponentInfo::kSoftware ? CWzUpdComponent::kSoftware : CWzUpdComponent::kHardware;
        // A module store has no reader of its own.
        c.m_bReaderPresent = info.m_nKind == CComponentInfo::kSoftware || info.m_nReaderId != eReaderTypeNone;
        c.m_nReaderId = info.m_nReaderId;
        components.push_back(std::move(c));
    }
    return components;
}

// Runs the wizard to its end. The browser is not opened here: openCheckPage only tells the caller
// that the user chose it in an error dialog. The mode is read and reset while the sheet is
// constructed.
OnlineUpdateRun RunOnlineUpdateWizard(int* applicationMode) {
    CPropSheetWzUpd wizard(applicationMode, WizardComponents);
    OnlineUpdateRun run;
    run.result = wizard.DoModal();
    run.openCheckPage = wizard.m_bUseBrowser != FALSE;
    return run;
}
