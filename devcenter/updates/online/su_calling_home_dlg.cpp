/*
 * Fetches a page from the server and, when its parameters ask for a window, shows it in a
 * captionless topmost window that timers open and close. RequestPage has to come before Start,
 * because the start timer loads the page file it left in m_page. ShowPage then turns the
 * parameters into a rectangle and a step per axis; the grow timer applies the steps and the shrink
 * timer takes them back. Links clicked in the page return through OnBeforeNavigate to
 * HandlePageCmd. The ways out meet in EndRun, whose m_bEnded flag ends the loop in RunModal.
 */
#include "devcenter/updates/online/su_calling_home_dlg.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/data/exception_ext.h"
#include "common/system/create_debug_output.h"
#include "common/system/edition_data_mgr.h"
#include "devcenter/pictures/program_icon.h"
#include "devcenter/updates/online/internet_exception.h"
#include "platform/client/processes/process.h"
#include "devcenter/updates/desktop_open.h"
#include "platform/base/text_case.h"
#include "platform/client/objects/synch.h"
#include "platform/ui/messages.h"
#include "platform/ui/screen.h"

namespace {

// The size here is just a starting value; PlaceWindow later sets both the window and the page view
// from the page's parameters.
DialogTemplate CallingHomeTemplate() {
    return {IDD_CALLING_HOME,
            "",
            584,
            414,
            {
                {ControlKind::Static, IDC_CALLING_HOME_BROWSER, "", 0, 0, 584, 414},
                {ControlKind::Static, IDC_CALLING_HOME_FRAME, "", 0, 0, 0, 0, kStyleHidden},
            },
            kDlgNoCaption | kDlgTopMost | kDlgToolWindow};
}

// Where a run keeps a picture of the screen once its window stands (the demo's and the tests'
// view of a process they cannot see into): KAVIRA_SCREENSHOT_DIR, when set.
void KeepScreen(CDebugOutput* log) {
    const char* folder = std::getenv("KAVIRA_SCREENSHOT_DIR");
    if (folder == nullptr || *folder == '\0') return;
    // The process id in the name keeps runs from overwriting each other's pictures.
    const std::string name = "devcenter_calling_home_" + std::to_string(::getpid()) + ".png";
    if (!platform::ui::SaveScreenPicture(std::string(folder) + "/" + name) && log != nullptr)
        log->WriteText("CH: screenshot not saved: " + name + "\n");
}

// Only web addresses leave the window, to the user's browser.
void OpenWebAddress(const std::string& address) {
    // The scheme is compared without regard to case. Anything else is dropped silently:
    // "cmd:url::C:\Windows\notepad.exe" arrives here as "C:\Windows\notepad.exe" and opens
    // nothing.
    if (platform::StartsWithNoCase(address, "http://") || platform::StartsWithNoCase(address, "https://"))
        OpenForUser(address);
}

}  // namespace

BOOL CHtmlCallingHomeCtrl::OnBeforeNavigate(const std::string& url) { return m_dialog.HandlePageCmd(url); }

// m_browser receives *this while the dialog is still being built; that works because its
// constructor only stores the reference.
CSuCallingHomeDlg::CSuCallingHomeDlg(std::string commandLine)
    : CDialog(CallingHomeTemplate()),
      m_strCommandLine(std::move(commandLine)),
      m_browser(*this),
      m_log(CreateDebugOutput(CEditionDataMgr::kProductKey, "DEVCENTER-CH")) {}

CSuCallingHomeDlg::~CSuCallingHomeDlg() {
    if (m_bWindowMade) DestroyWindow();
    // For runs that end before ShowPage has removed the page, such as when the view cannot be
    // made.
    RemoveCallingHomePage(m_page);
}

void CSuCallingHomeDlg::Log(const std::string& text) {
    if (m_log) m_log->WriteText("CH: " + text + "\n");
}

// No exception leaves this method: each becomes text in m_strFailure and a FALSE result. A page
// that wants no window also gives FALSE but leaves m_strFailure empty, which is how a caller tells
// the two apart.
BOOL CSuCallingHomeDlg::RequestPage() {
    // With both steps at zero, a close that comes before ShowPage has chosen a mode ends the run
    // without shrinking.
    m_nStepX = m_nStepY = 0;
    try {
        m_page = RequestCallingHomePage(m_strCommandLine);
        Log("page from the server: screen_mode <" + m_page.parameters.screenMode + "> restart " +
            std::to_string(m_page.parameters.restart));
        if (m_page.parameters.WantsWindow()) return TRUE;
        RemoveCallingHomePage(m_page);
        return FALSE;
    } catch (const CExceptionExt& e) {
        // Code, text and value in one line: code 30000, text "ISC" and value 0 give "30000 ISC
        // (0)".
        m_strFailure = std::to_string(e.GetCode()) + " " + e.GetText() + " (" + std::to_string(e.GetValue1()) + ")";
        // The server's limit on the request line: the reader list travels in it.
        if (e.GetText() == "TransferFileRaw" && e.GetValue1() == 414)
            m_strFailure += ": the server refused the request as too long (HTTP 414 URI Too Long)";
    } catch (const CInternetException& e) {
        // CInternetException does not derive from std::exception, so without its own handler it
        // would end up as "unknown failure".
        m_strFailure = std::to_string(e.GetError()) + " " + e.GetErrorMessage();
    } catch (const std::exception& e) {
        m_strFailure = e.what();
    } catch (...) {
        m_strFailure = "unknown failure";
    }
    Log("no page shown: " + m_strFailure);
    CloseRequest();
    return FALSE;
}

BOOL CSuCallingHomeDlg::Start() {
    if (!Create(nullptr)) return FALSE;
    m_bWindowMade = true;
    return TRUE;
}

// Waits on m_bEnded. EndRun sets the flag and then wakes the wait, so the end is noticed without
// sitting out the full interval.
void CSuCallingHomeDlg::RunModal() {
    if (!Start()) return;
    while (!m_bEnded) platform::ui::WaitForMessages(1000);
}

BOOL CSuCallingHomeDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetProgramIcon(*this);
    m_bPageShown = false;
    // Invisible until the page is loaded: a modeless dialog made without being shown.
    SetTimer(kTimerStart, 2000);
    return TRUE;
}

void CSuCallingHomeDlg::OnTimer(UINT_PTR id) {
    switch (id) {
        case kTimerStart: {
            // Timers repeat until killed; without this the page would be loaded again every two
            // seconds.
            KillTimer(kTimerStart);
            ShowWindow(SW_HIDE);
            if (!m_browser.CreateFromDlgItem(IDC_CALLING_HOME_BROWSER, this)) {
                Log("the page view cannot be made");
                CloseRequest();
                return;
            }
            // ShowPage deletes the page file right after this call, so the view must be done with
            // the file when Navigate returns.
            if (!m_browser.Navigate("file://" + m_page.pageFile.string())) {
                // A navigation error ends the window at once.
                Log("the page cannot be shown");
                EndRun();
                return;
            }
            ShowPage();
            return;
        }
        case kTimerAutoclose:
            KillTimer(kTimerAutoclose);
            CloseRequest();
            return;
        case kTimerGrow: {
            const auto& p = m_page.parameters;
            // The sign of a step picks the edge that moves: positive pushes right or bottom
            // outwards, negative pulls left or top. Each axis stops at the first value that
            // reaches its size, so with steps of 10 a width of 402 ends at 410 and a height of 300
            // at exactly 300.
            if (m_rcWindow.Width() < p.sizeX) (m_nStepX > 0 ? m_rcWindow.right : m_rcWindow.left) += m_nStepX;
            if (m_rcWindow.Height() < p.sizeY) (m_nStepY > 0 ? m_rcWindow.bottom : m_rcWindow.top) += m_nStepY;
            PlaceWindow();
            if (m_rcWindow.Width() >= p.sizeX && m_rcWindow.Height() >= p.sizeY) {
                KillTimer(kTimerGrow);
                KeepScreen(m_log.get());
            }
            return;
        }
        case kTimerShrink:
            // Subtracting the same step moves the same edge back, so the window closes the way it
            // opened. With a step of -10, top goes down by 10 each time.
            if (m_rcWindow.Width() > 0) (m_nStepX > 0 ? m_rcWindow.right : m_rcWindow.left) -= m_nStepX;
            if (m_rcWindow.Height() > 0) (m_nStepY > 0 ? m_rcWindow.bottom : m_rcWindow.top) -= m_nStepY;
            PlaceWindow();
            // One axis at zero is enough: in "tbgrow" the horizontal step is 0, so the width never
            // shrinks and waiting for both would not end.
            if (m_rcWindow.Width() <= 0 || m_rcWindow.Height() <= 0) {
                KillTimer(kTimerShrink);
                EndRun();
            }
            return;
        default:
            CDialog::OnTimer(id);
    }
}

void CSuCallingHomeDlg::ShowPage() {
    m_bPageShown = true;
    // The page is on screen: its file and folder go.
    RemoveCallingHomePage(m_page);
    m_page.pageFile.clear();
    CRect work;
    if (!SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0)) return;
    const int W = work.right;
    const int H = work.bottom;
    const auto& p = m_page.parameters;
    // The time counts from here, so it includes the growing. Zero sets no timer, and the window
    // stays until a page command closes it.
    if (p.autoclose != 0) SetTimer(kTimerAutoclose, static_cast<UINT>(p.autoclose));
    bool grow = false;
    if (p.screenMode == "grow") {
        // Starts as an empty rectangle at the top left corner of the centred final position, then
        // opens to the right and downwards. For a width of 402 and W = 1280, left is 640 - 201 =
        // 439.
        m_rcWindow.left = W / 2 - p.sizeX / 2;
        m_rcWindow.top = H / 2 - p.sizeY / 2;
        m_rcWindow.right = m_rcWindow.left;
        m_rcWindow.bottom = m_rcWindow.top;
        m_nStepX = m_nStepY = p.growStep;
        grow = true;
    } else if (p.screenMode == "tbgrow") {
        // Full width but no height, on the bottom edge at the right. The negative vertical step
        // then raises the top edge until the height is reached.
        m_rcWindow = {W - p.sizeX, H, W, H};
        m_nStepX = 0;
        m_nStepY = -p.growStep;
        grow = true;
    } else if (p.screenMode == "tbshow") {
        m_rcWindow = {W - p.sizeX, H - p.sizeY, W, H};
        // Zero steps also tell CloseRequest that there is no movement to undo.
        m_nStepX = m_nStepY = 0;
    } else if (p.screenMode == "show") {
        m_rcWindow.left = W / 2 - p.sizeX / 2;
        m_rcWindow.top = H / 2 - p.sizeY / 2;
        m_rcWindow.right = m_rcWindow.left + p.sizeX;
        m_rcWindow.bottom = m_rcWindow.top + p.sizeY;
        m_nStepX = m_nStepY = 0;
    } else {
        if (p.screenMode == "none") EndRun();
        return;
    }
    PlaceWindow();
    if (grow)
        SetTimer(kTimerGrow, 1);
    else
        KeepScreen(m_log.get());
}

// Also makes the window visible, the first time from ShowPage. The view gets the page's final size
// less a one-pixel border (402 by 300 gives 400 by 298) whatever the window measures now, so
// growing uncovers the page without resizing it. The limits at 0 keep negative sizes out of both
// calls.
void CSuCallingHomeDlg::PlaceWindow() {
    SetWindowPos(nullptr, m_rcWindow.left, m_rcWindow.top, std::max(m_rcWindow.Width(), 0),
                 std::max(m_rcWindow.Height(), 0), 0);
    ShowWindow(SW_SHOW);
    m_browser.MoveWindow(1, 1, std::max(m_page.parameters.sizeX - 2, 0), std::max(m_page.parameters.sizeY - 2, 0));
}

void CSuCallingHomeDlg::CloseRequest() {
    // Before the window exists there is nothing to close.
    if (!m_bWindowMade) return;
    // Otherwise the page's time could run out during the shrinking and ask for the close again.
    KillTimer(kTimerAutoclose);
    if (m_nStepX != 0 || m_nStepY != 0) {
        // Both timers move the same edges in opposite directions, so growing must stop first. A
        // window closed halfway shrinks from the size it has reached.
        KillTimer(kTimerGrow);
        SetTimer(kTimerShrink, 1);
    } else {
        EndRun();
    }
}

void CSuCallingHomeDlg::EndRun() {
    // Several paths can ask for the end; the flag lets EndDialog run once.
    if (m_bEnded) return;
    m_bEnded = true;
    EndDialog(IDOK);
    platform::ui::WakeMessageWait();
}

// Carries out a page command and returns TRUE, or returns FALSE for a link that is none. Commands
// match by prefix in any case, while the address is cut from the original `url`, since
// upper-casing could change what its path means.
BOOL CSuCallingHomeDlg::HandlePageCmd(const std::string& url) {
    const std::string upper = platform::ToUpperCase(url);
    if (upper.rfind("CMD:DEVCENTER::UPDATE", 0) == 0) {
        const std::string program = CEditionDataMgr::GetInstallPath("devcenter.exe");
        DWORD pid = 0;
        platform::SpawnOptions options;
        options.detachStdio = true;
        // Closing the handle does not end the started program; the run just does not wait for it.
        // pid stays 0 when nothing was started, which the log line uses.
        if (HANDLE process = platform::SpawnProcess(program, {program, "/C1"}, &pid, options)) CloseHandle(process);
        Log("update started: " + program + " /C1" + (pid == 0 ? " (not started)" : ""));
        // The device manager's window comes up in front: the page no longer stays above it.
        SetWindowPos(wndNoTopMost, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        // "UPDATE" is a prefix of "UPDATE_EXIT", so both arrive in this branch and the longer one
        // is told apart here. It ends at once, without the shrinking that CloseRequest would
        // start.
        if (upper.rfind("CMD:DEVCENTER::UPDATE_EXIT", 0) == 0) EndRun();
        return TRUE;
    }
    if (upper.rfind("CMD:EXIT", 0) == 0) {
        CloseRequest();
        return TRUE;
    }
    if (upper.rfind("CMD:URL::", 0) == 0) {
        // 9 is the length of "CMD:URL::", as 14 below is that of "CMD:URL_EXIT::"; each must
        // change together with its prefix.
        OpenWebAddress(url.substr(9));
        return TRUE;
    }
    if (upper.rfind("CMD:URL_EXIT::", 0) == 0) {
        OpenWebAddress(url.substr(14));
        CloseRequest();
        return TRUE;
    }
    return FALSE;
}

void RunCallingHome(const std::string& commandLine) {
    CSuCallingHomeDlg dialog(commandLine);
    if (dialog.RequestPage()) dialog.RunModal();
}
