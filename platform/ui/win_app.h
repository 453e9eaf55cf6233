// CWinApp: the start of a program with a user interface. Run hands the command line (the
// arguments after the program name, joined by blanks, as Windows passes it) to InitInstance;
// a program that returns FALSE from InitInstance ends with ExitInstance's code, and so does one
// that returns TRUE without a main window (the run loop would have nothing to end it).
#pragma once

#include <string>

#include "platform/base/win_types.h"

class CWnd;

class CWinApp {
public:
    explicit CWinApp(const std::string& appName);
    virtual ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    int Run(int argc, char** argv);
    // The same with the command line given as one text.
    int RunWithCommandLine(const std::string& commandLine);

    virtual BOOL InitInstance();
    virtual int ExitInstance();

    std::string m_lpCmdLine;
    // The window whose end ends the run loop; none: no run loop.
    CWnd* m_pMainWnd = nullptr;
    std::string m_pszAppName;
};

// The running application object, or null.
CWinApp* AfxGetApp();
