// CSuCallingHomeDlg: the window of a calling-home run. It asks the server for its page (calling_
// home_request.h), and when the page wants a window shows it borderless and on top, growing or
// sliding in as the page's parameters say, closing by itself after the page's time or on the
// page's commands. It asks the user nothing; a run whose request fails shows nothing and logs why.
// CHtmlCallingHomeCtrl is the page view that hands the page's links to the dialog.
#pragma once

#include <memory>
#include <string>

#include "devcenter/updates/online/calling_home_request.h"
#include "platform/ui/dialog.h"
#include "platform/ui/gdi.h"
#include "platform/ui/html_view.h"

class CDebugOutput;
class CSuCallingHomeDlg;

inline constexpr int IDD_CALLING_HOME = 240;
inline constexpr int IDC_CALLING_HOME_BROWSER = 1174;
inline constexpr int IDC_CALLING_HOME_FRAME = 1175;

class CHtmlCallingHomeCtrl : public CHtmlView {
public:
    explicit CHtmlCallingHomeCtrl(CSuCallingHomeDlg& dialog) : m_dialog(dialog) {}
    BOOL OnBeforeNavigate(const std::string& url) override;

private:
    CSuCallingHomeDlg& m_dialog;
};

class CSuCallingHomeDlg : public CDialog {
public:
    static constexpr UINT_PTR kTimerStart = 100;
    static constexpr UINT_PTR kTimerAutoclose = 200;
    static constexpr UINT_PTR kTimerGrow = 500;
    static constexpr UINT_PTR kTimerShrink = 501;

    explicit CSuCallingHomeDlg(std::string commandLine);
    ~CSuCallingHomeDlg() override;

    // TRUE when the page asks for a window; FALSE when it asks for none and after every failure,
    // which is logged (GetFailure tells it too).
    BOOL RequestPage();
    // The window, made invisible; it shows itself once its page is loaded. False without a desktop.
    BOOL Start();
    // Whether the run's window has ended (closed by the page, its time, or a navigation error).
    bool HasEnded() const { return m_bEnded; }
    // Start, then the UI thread's messages until the window ends.
    void RunModal();

    BOOL HandlePageCmd(const std::string& url);
    void ShowPage();
    void OnTimer(UINT_PTR id) override;

    const CallingHomePageParameters& GetParameters() const { return m_page.parameters; }
    const std::string& GetFailure() const { return m_strFailure; }
    const CRect& GetWindowRectangle() const { return m_rcWindow; }
    bool IsPageShown() const { return m_bPageShown; }
    CHtmlCallingHomeCtrl& GetBrowser() { return m_browser; }

protected:
    BOOL OnInitDialog() override;

private:
    void CloseRequest();
    void EndRun();
    void PlaceWindow();
    void Log(const std::string& text);

    std::string m_strCommandLine;
    CallingHomePage m_page;
    std::string m_strFailure;
    CRect m_rcWindow;
    int m_nStepX = 0;
    int m_nStepY = 0;
    bool m_bPageShown = false;
    bool m_bEnded = false;
    bool m_bWindowMade = false;
    CHtmlCallingHomeCtrl m_browser;
    std::unique_ptr<CDebugOutput> m_log;
};

// The "/CH" run after its mutex was taken: the request and, when the page wants one, the window.
void RunCallingHome(const std::string& commandLine);
