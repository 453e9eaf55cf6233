// CSetupFundaroApp: the banking ini tool's start. A command line runs the window-less mode; no
// command line opens the main dialog. Either way the process ends afterwards.
#pragma once

#include "platform/ui/win_app.h"

class CSetupFundaroApp : public CWinApp {
public:
    CSetupFundaroApp();
    BOOL InitInstance() override;
};
