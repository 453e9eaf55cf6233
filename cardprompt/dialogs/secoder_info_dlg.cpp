// The secoder notice: texts, the support link, the picture and the "don't show again" choice (HKCU).
#include "cardprompt/dialogs/secoder_info_dlg.h"

#include <QImage>

#include "cardprompt/controls/prompt_log.h"
#include "cardprompt/dialogs/prompt_text_format.h"
#include "cardprompt/dialogs/secoder_support_link.h"
#include "cardprompt/pictures/prompt_pictures.h"
#include "common/system/registry_values.h"
#include "common/system/su_lang_mgr.h"
#include "platform/client/processes/shell_open.h"
#include "platform/ui/label.h"

namespace {

// Shows the notice and turns its raw bytes into a support address. The constructor keeps the
// bytes, OnInitDialog parses them, builds the address and fills in the texts, and a click on the
// link opens that address. The choice in the check box reaches the registry only through OnOK.
constexpr char kProductKey[] = "Software\\VARNOX\\Kavira Base Components";

// The picture and the check box are Painted controls because DoDataExchange attaches the dialog's
// own drawing classes to them by these ids.
DialogTemplate SecoderTemplate() {
    return {IDD_SECODER_INFO_DLG,
            "",
            360,
            118,
            {{ControlKind::GroupBox, IDC_STATIC, "", 7, 3, 346, 88},
             {ControlKind::Painted, IDC_SECODER_PICTURE, "", 15, 14, 32, 32},
             {ControlKind::Label, IDC_SECODER_TEXT, "", 57, 14, 288, 50},
             {ControlKind::Label, IDC_SECODER_LINK, "", 57, 70, 288, 12},
             {ControlKind::Painted, IDC_SECODER_DONT_SHOW, "", 7, 99, 250, 12},
             {ControlKind::DefPushButton, IDOK, "OK", 296, 97, 57, 14}},
            kDlgTopMost};
}

}  // namespace

// The corner pixel serves as the transparent colour, so pixels of that same colour elsewhere in
// the picture vanish too. Without a usable image nothing is drawn.
void CSecoderPicture::OnPaint(CDC& dc) {
    const HBITMAP bitmap = LoadPromptBitmap(IDB_NOTICE_PICTURE);
    const QImage* image = platform::ui::ImageOfBitmap(bitmap);
    if (image == nullptr || image->isNull()) return;
    const QRgb first = image->pixel(0, 0);
    CRect client;
    GetClientRect(&client);
    dc.TransparentBitmap(bitmap, client, RGB(qRed(first), qGreen(first), qBlue(first)));
}

CSecoderInfoDlg::CSecoderInfoDlg(std::vector<BYTE> noticeData)
    : CDialogMs(SecoderTemplate()), m_data(std::move(noticeData)) {}

void CSecoderInfoDlg::DoDataExchange() {
    CDialogMs::DoDataExchange();
    m_picture.SubclassDlgItem(IDC_SECODER_PICTURE, this);
    m_checkBox.SubclassDlgItem(IDC_SECODER_DONT_SHOW, this);
}

BOOL CSecoderInfoDlg::OnInitDialog() {
    const SecoderNoticeData notice = ParseSecoderNoticeData(m_data);
    CDialogMs::OnInitDialog();
    // Built once and kept, so the address logged here is the one a click opens later.
    m_strSupportAddress =
        SecoderSupportAddress(SupportServerBase(), GetLanguageManager().GetLanguageId(), notice);
    PromptLogLine("Support address: " + m_strSupportAddress);
    SetWindowText(PromptText("DLG_SECODER_WND_TEXT"));
    SetHeaderIcon(LoadPromptIcon(IDI_PROMPT_HEADER));
    SetBackgroundBitmap(IDB_HEADER_BACKGROUND);
    SetHeaderTitle(PromptText("DLG_SECODER_TITLE"));
    SetHeaderDescription(PromptText("DLG_SECODER_DESC"));
    SetDlgItemText(IDC_SECODER_TEXT, PromptText("DLG_SECODER_LAB_1"));
    SetDlgItemText(IDC_SECODER_LINK, PromptText("DLG_SECODER_LAB_MORE_INFOS"));
    m_checkBox.SetWindowText(PromptText("DLG_SECODER_CHECK_DONT_SHOW_AGAIN"));
    m_checkBox.SetStyle(CQelCheckBox::kCheckBox);
    m_checkBox.m_nChecked = 0;
    // The cast relies on the template creating this id as a Label; changing its kind there means
    // changing this line.
    if (auto* link = static_cast<CLabel*>(GetDlgItem(IDC_SECODER_LINK))) link->SetLink(TRUE, TRUE);
    return TRUE;
}

// Takes only the link's click for itself and leaves other ids, OK among them, to the base class.
BOOL CSecoderInfoDlg::OnCommand(int id) {
    if (id == IDC_SECODER_LINK) {
        platform::ShellOpen(m_strSupportAddress);
        return TRUE;
    }
    return CDialogMs::OnCommand(id);
}

// An unticked box leaves the stored value as it is. A failed write is only logged, and the dialog
// closes all the same.
void CSecoderInfoDlg::OnOK() {
    if (m_checkBox.m_nChecked != 0 &&
        !registry_values::WriteDword(registry_values::Root::User, kProductKey, "SecoderWarnDlg", 0))
        PromptLogLine("## SecoderWarnDlg not written");
    CDialogMs::OnOK();
}
