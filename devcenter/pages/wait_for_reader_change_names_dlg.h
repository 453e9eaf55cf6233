// CWaitForReaderChangeNamesDlg: the pause after the reader names changed (Extras page), while the
// PC/SC service takes up the new names: a progress bar filled in 71 steps of 100 ms, then the
// dialog ends by itself with OK. It has no owner window and no button.
#pragma once

#include "platform/ui/dialog.h"

inline constexpr int IDD_WAIT_FOR_READER_CHANGE_NAMES = 236;
inline constexpr int IDC_CH_NAMES_PROGRESS = 1147;
inline constexpr int IDC_CH_NAMES_GROUP = 1261;

class CWaitForReaderChangeNamesDlg : public CDialog {
public:
    CWaitForReaderChangeNamesDlg();

    static constexpr int kLastStep = 70;
    static constexpr UINT kStepMs = 100;

protected:
    BOOL OnInitDialog() override;
    void OnTimer(UINT_PTR id) override;
    // No button to press and nothing to cancel: the wait ends by itself.
    void OnCancel() override {}

private:
    int m_step = 0;
};
