// CAboutDlg: the tool's name, version and build date.
#pragma once

#include "platform/ui/dialog.h"

class CAboutDlg : public CDialog {
public:
    explicit CAboutDlg(CWnd* parent = nullptr);

protected:
    BOOL OnInitDialog() override;
};
