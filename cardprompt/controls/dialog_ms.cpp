/*
 * Gives a dialog its header and its stretched background. The header goes in before the controls
 * move, because inserting it settles the height they move by. The header setters only pass their
 * values on, while the dialog's own background is kept here and drawn on each erase.
 */
#include "cardprompt/controls/dialog_ms.h"

#include "cardprompt/pictures/prompt_pictures.h"

void CDialogMs::PreInitDialog() {
    CDialog::PreInitDialog();
    m_header.InsertIntoDialog(this);
    m_header.MoveControlsDown(this);
    m_header.SetBackgroundBitmap(LoadPromptBitmap(IDB_HEADER_BACKGROUND));
}

void CDialogMs::SetHeaderTitle(const std::string& text) { m_header.SetTitleText(text); }

void CDialogMs::SetHeaderDescription(const std::string& text) { m_header.SetDescText(text); }

void CDialogMs::SetHeaderIcon(HICON icon) { m_header.SetIconHandle(icon); }

void CDialogMs::SetBackgroundBitmap(int resourceId) {
    m_background.SetBitmap(LoadPromptBitmap(resourceId));
    Invalidate();
}

BOOL CDialogMs::OnEraseBkgnd(CDC& dc) {
    const CSize size = dc.GetSize();
    m_background.DrawStretched(dc, {0, 0, size.cx, size.cy});
    return TRUE;
}
