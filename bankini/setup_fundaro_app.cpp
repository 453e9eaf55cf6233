#include "bankini/setup_fundaro_app.h"

#include <algorithm>

#include "bankini/command_line_mode.h"
#include "bankini/setup_fundaro_dlg.h"

CSetupFundaroApp::CSetupFundaroApp() : CWinApp("Setup HBCIKRNL.INI") {}

BOOL CSetupFundaroApp::InitInstance() {
    std::string line = m_lpCmdLine;
    std::transform(line.begin(), line.end(), line.begin(),
                   [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; });
    if (!line.empty()) {
        RunCommandLineMode(line);
    } else {
        CSetupFundaroDlg dialog;
        dialog.DoModal();
    }
    return FALSE;
}
