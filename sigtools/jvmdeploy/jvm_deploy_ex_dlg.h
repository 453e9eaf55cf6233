// CJvmDeployExDlg: the Java bridge setup's dialog. Lists the Java runtimes found, each with a check
// box, and installs the bridge into the checked ones; copy errors are always shown here.
#pragma once

#include <string>
#include <vector>

#include "platform/ui/dialog.h"

class CJvmDeployExDlg : public CDialog {
public:
    static constexpr int IDD = 129;
    static constexpr int IDC_LIST_JVM = 1001;

    explicit CJvmDeployExDlg(CWnd* parent = nullptr);

protected:
    BOOL OnInitDialog() override;
    void OnOK() override;

private:
    // The runtime folders, in the order of the runtime list; each row carries its index here.
    std::vector<std::string> m_runtimes;
};
