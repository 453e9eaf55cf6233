/*
 * Keeps a global pointer to the most recently constructed CWinApp and takes a program from its
 * command line through InitInstance, the Qt event loop and ExitInstance.
 */
#include "platform/ui/win_app.h"

#include <QApplication>

#include "platform/ui/message_box.h"

namespace {
CWinApp* g_app = nullptr;
}

CWinApp::CWinApp(const std::string& appName) : m_pszAppName(appName) {
    g_app = this;
    platform::ui::SetAppName(appName);
}

CWinApp::~CWinApp() {
    // A later CWinApp may have taken the global pointer; its registration must survive this
    // destructor.
    if (g_app == this) g_app = nullptr;
}

CWinApp* AfxGetApp() { return g_app; }

int CWinApp::Run(int argc, char** argv) {
    std::string line;
    for (int i = 1; i < argc; ++i) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    return RunWithCommandLine(line);
}

int CWinApp::RunWithCommandLine(const std::string& commandLine) {
    m_lpCmdLine = commandLine;
    if (InitInstance() && m_pMainWnd != nullptr && QApplication::instance() != nullptr) QApplication::exec();
    return ExitInstance();
}

BOOL CWinApp::InitInstance() { return TRUE; }

int CWinApp::ExitInstance() { return 0; }
