/*
 * Chooses between window-less mode and main dialog, upper-casing the command line first so that
 * RunCommandLineMode receives one spelling whatever the user typed.
 */
#include "bankini/setup_fundaro_app.h"

#include "bankini/command_line_mode.h"
#include "bankini/setup_fundaro_dlg.h"
#include "platform/base/text_case.h"

CSetupFundaroApp::CSetupFundaroApp() : CWinApp("Setup HBCIKRNL.INI") {}

BOOL CSetupFundaroApp::InitInstance() {
    const std::string line = platform::ToUpperCase(m_lpCmdLine);
    if (!line.empty()) {
        RunCommandLineMode(line);
    } else {
        CSetupFundaroDlg dialog;
        dialog.DoModal();
    }
    // FALSE on both paths: the work is done by now, and no message loop is to follow.
    return FALSE;
}
