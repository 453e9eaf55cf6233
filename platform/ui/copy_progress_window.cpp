/*
 * Runs a one-bar dialog beside a copy: Show creates it and Done removes it. m_shown joins the two,
 * so Done is harmless when creation failed or when the destructor calls it again.
 */
#include "platform/ui/copy_progress_window.h"

#include "platform/ui/messages.h"
#include "platform/ui/progress_ctrl.h"

CCopyProgressWindow::CCopyProgressWindow(const std::string& title)
    : CDialog({0, title, 200, 36, {{ControlKind::ProgressBar, kBar, "", 7, 12, 186, 12}}, kDlgVisible | kDlgNoSystemMenu}) {}

CCopyProgressWindow::~CCopyProgressWindow() { Done(); }

void CCopyProgressWindow::Show() {
    m_shown = Create();
    if (m_shown) platform::ui::PumpWaitingMessages();
}

void CCopyProgressWindow::Done() {
    if (!m_shown) return;
    if (auto* bar = dynamic_cast<CProgressCtrl*>(GetDlgItem(kBar))) bar->SetPos(100);
    // Lets the full bar be painted before the window is destroyed.
    platform::ui::PumpWaitingMessages();
    DestroyWindow();
    m_shown = FALSE;
}
