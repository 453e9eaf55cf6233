// CJvmDeployApp: the Java bridge setup's start. Restarts itself elevated where Windows asks for it,
// then either shows the runtimes to choose from ("/d") or installs the bridge into every runtime
// without a window ("/s" also silences the copy error boxes). The process ends afterwards.
#pragma once

#include "platform/ui/win_app.h"

class CJvmDeployApp : public CWinApp {
public:
    // What `jvmdeploy --help` prints.
    static const char* Usage();

    CJvmDeployApp();
    BOOL InitInstance() override;
};
