// CSecoderInfoDlg: the notice that an action needs the reader's secoder module, which is not
// loaded, with a link to the support page for this reader and answer, and a box to stop the notice.
#pragma once

#include <string>
#include <vector>

#include "cardprompt/controls/dialog_ms.h"
#include "cardprompt/controls/qel_check_box.h"
#include "platform/base/win_types.h"

inline constexpr int IDD_SECODER_INFO_DLG = 152;
inline constexpr int IDC_SECODER_LINK = 1008;
inline constexpr int IDC_SECODER_PICTURE = 1009;
inline constexpr int IDC_SECODER_TEXT = 1010;
inline constexpr int IDC_SECODER_DONT_SHOW = 1011;

// The picture of the notice, drawn at the control's size with the colour of its first pixel left out.
class CSecoderPicture : public CWnd {
public:
    void OnPaint(CDC& dc) override;
};

class CSecoderInfoDlg : public CDialogMs {
public:
    explicit CSecoderInfoDlg(std::vector<BYTE> noticeData);

    const std::string& GetSupportAddress() const { return m_strSupportAddress; }
    CQelCheckBox& GetCheckBox() { return m_checkBox; }

    BOOL OnCommand(int id) override;

protected:
    void DoDataExchange() override;
    BOOL OnInitDialog() override;
    void OnOK() override;

private:
    std::vector<BYTE> m_data;
    std::string m_strSupportAddress;
    CSecoderPicture m_picture;
    CQelCheckBox m_checkBox;
};
