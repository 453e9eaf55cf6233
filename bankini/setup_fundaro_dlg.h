// CSetupFundaroDlg: the banking ini tool's main dialog. It shows the ini file's text and adds,
// removes and cleans up the readers' entries; each button opens, edits and saves the file alone.
#pragma once

#include "platform/ui/dialog.h"

class CSetupFundaroDlg : public CDialog {
public:
    explicit CSetupFundaroDlg(CWnd* parent = nullptr);

    BOOL OnCommand(int id) override;
    void OnSysCommand(UINT id) override;

protected:
    BOOL OnInitDialog() override;

private:
    void ShowFile();
    void OnAdd();
    void OnRemove();
    void OnRemovePcSc();
};
