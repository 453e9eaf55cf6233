// CCmdInfoDlg: the list of the command-line options with what each does.
#pragma once

#include "platform/ui/dialog.h"

class CCmdInfoDlg : public CDialog {
public:
    explicit CCmdInfoDlg(CWnd* parent = nullptr);
};
